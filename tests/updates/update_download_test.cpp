#include "updates/update_download.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/processes.hpp"
#include "update_channel_server.hpp"
#include "updates/update_check.hpp"

namespace tovrin::updates {
namespace {

using namespace std::chrono_literals;
using test::channel;
using test::local_context;
using test::SilentEndpoint;
using test_support::TestSigner;

// 64 KiB that are not all alike.
std::string make_package() {
    std::string bytes(65536, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
    }
    return bytes;
}

std::string phase_error(const Result<UpdateStatus>& result) {
    if (!result) {
        return "refused: " + result.error().message;
    }
    return std::string(phase_text(result->phase)) + " " + result->error.value_or("-");
}

// Package endpoints: /pkg (with its length), /chunked (without), /drip (slowly, without end),
// /drop (breaks off half-way), /huge (announces one byte over the limit), /empty, /missing,
// /moved (redirects to /pkg), /encoded (labelled gzip, sent as it is); /paced (the package in 16
// pieces, 50 ms apart), /stall-head (no answer for 8 s, then the package), /stall-body (the
// first piece, 8 s of nothing, then the rest); /sized/N and /chunked/N (N bytes with and
// without their length).
class UpdateDownload : public ::testing::Test {
  protected:
    void SetUp() override {
        auto& s = server_.server();
        s.Get("/pkg", [this](const auto&, auto& res) {
            res.set_content(package_, "application/octet-stream");
        });
        s.Get("/chunked", [this](const auto&, auto& res) {
            res.set_chunked_content_provider(
                "application/octet-stream", [this](std::size_t offset, auto& sink) {
                    const std::size_t piece = std::min<std::size_t>(4096, package_.size() - offset);
                    sink.write(package_.data() + offset, piece);
                    if (offset + piece == package_.size()) {
                        sink.done();
                    }
                    return true;
                });
        });
        s.Get("/drip", [this](const auto&, auto& res) {
            res.set_chunked_content_provider(
                "application/octet-stream", [this](std::size_t, auto& sink) {
                    std::this_thread::sleep_for(10ms);
                    return !stop_ && sink.is_writable() && sink.write("0123456789", 10);
                });
        });
        s.Get("/drop", [this](const auto&, auto& res) {
            res.set_content_provider(2000, "application/octet-stream",
                                     [this](std::size_t offset, std::size_t, auto& sink) {
                                         if (offset >= 1000) {
                                             return false;
                                         }
                                         sink.write(package_.data(), 1000);
                                         return true;
                                     });
        });
        s.Get("/huge", [this](const auto&, auto& res) {
            res.set_content_provider(MAX_UPDATE_PACKAGE_SIZE + 1, "application/octet-stream",
                                     [this](std::size_t, std::size_t, auto& sink) {
                                         sink.write(package_.data(), 4096);
                                         for (int i = 0; i < 200 && !stop_ && sink.is_writable();
                                              ++i) {
                                             std::this_thread::sleep_for(10ms);
                                         }
                                         return false;
                                     });
        });
        s.Get("/empty", [](const auto&, auto& res) { res.set_content("", "text/plain"); });
        s.Get("/missing", [](const auto&, auto& res) { res.status = 404; });
        s.Get("/moved", [](const auto&, auto& res) { res.set_redirect("/pkg", 302); });
        s.Get("/paced", [this](const auto&, auto& res) {
            res.set_chunked_content_provider("application/octet-stream",
                                             [this](std::size_t offset, auto& sink) {
                                                 const std::size_t piece = package_.size() / 16;
                                                 std::this_thread::sleep_for(50ms);
                                                 sink.write(package_.data() + offset, piece);
                                                 if (offset + piece == package_.size()) {
                                                     sink.done();
                                                 }
                                                 return true;
                                             });
        });
        s.Get("/stall-head", [this](const auto&, auto& res) {
            hold(8s);
            res.set_content(package_, "application/octet-stream");
        });
        s.Get("/stall-body", [this](const auto&, auto& res) {
            res.set_chunked_content_provider(
                "application/octet-stream", [this](std::size_t offset, auto& sink) {
                    if (offset > 0) {
                        hold(8s);
                        if (!sink.is_writable()) {
                            return false;
                        }
                    }
                    const std::size_t piece = offset == 0 ? 4096 : package_.size() - offset;
                    sink.write(package_.data() + offset, piece);
                    if (offset + piece == package_.size()) {
                        sink.done();
                    }
                    return true;
                });
        });
        // Large bodies cut from the package over and over, never held whole.
        s.Get(R"(/sized/(\d+))", [this](const auto& req, auto& res) {
            const std::size_t size = std::stoull(req.matches[1]);
            res.set_content_provider(size, "application/octet-stream",
                                     [this, size](std::size_t offset, std::size_t, auto& sink) {
                                         const std::string_view piece = piece_at(offset, size);
                                         return !stop_ && sink.write(piece.data(), piece.size());
                                     });
        });
        s.Get(R"(/chunked/(\d+))", [this](const auto& req, auto& res) {
            const std::size_t size = std::stoull(req.matches[1]);
            res.set_chunked_content_provider(
                "application/octet-stream", [this, size](std::size_t offset, auto& sink) {
                    const std::string_view piece = piece_at(offset, size);
                    if (stop_ || !sink.write(piece.data(), piece.size())) {
                        return false;
                    }
                    if (offset + piece.size() == size) {
                        sink.done();
                    }
                    return true;
                });
        });
        s.Get("/encoded", [this](const auto& req, auto& res) {
            accept_encoding_ = req.get_header_value("Accept-Encoding");
            res.set_header("Content-Encoding", "gzip");
            res.set_content(gzip_like_, "application/octet-stream");
        });
        server_.start();
    }
    void TearDown() override { stop_ = true; }

    // Waits `limit`, or less when the test ends.
    void hold(std::chrono::milliseconds limit) const {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (!stop_ && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(10ms);
        }
    }

    // The piece at `offset` of a body of `size` bytes: at most one package's worth, cut from the
    // package as if it were repeated without end.
    std::string_view piece_at(std::size_t offset, std::size_t size) const {
        const std::size_t start = offset % package_.size();
        return std::string_view(package_).substr(start,
                                                 std::min(size - offset, package_.size() - start));
    }

    // The state after a check found an update whose package is at `path` of the server.
    void offer(Updates& updates, const std::string& path, const std::string& signature) {
        offer_url(updates, server_.url(path), signature);
    }
    void offer_url(Updates& updates, const std::string& url, const std::string& signature) {
        UpdateRecord record;
        record.current_version = "0.2.16";
        record.version = "0.3.0";
        record.download_url = url;
        record.signature = signature;
        record.target = "windows-x86_64";
        updates.set_checking();
        updates.record_check_result(std::optional(record));
    }

    UpdateContext context() const { return local_context(channel({server_.url("/latest.json")})); }

    const std::string package_ = make_package();
    // Bytes that begin like a gzip stream but are not one: decoding them would fail.
    const std::string gzip_like_ = std::string("\x1f\x8b\x08\x00", 4) + "not really compressed";
    const TestSigner signer_;
    test_support::HttpsServer server_;
    std::atomic<bool> stop_{false};
    std::string accept_encoding_ = "(not asked)";
};

TEST_F(UpdateDownload, AVerifiedPackageIsKept) {
    for (const char* path : {"/pkg", "/chunked"}) {
        Updates updates;
        offer(updates, path, signer_.signature(package_));
        const auto result = download_update(context(), updates);
        ASSERT_TRUE(result) << path;
        EXPECT_EQ(result->phase, UpdatePhase::ready) << path;
        EXPECT_EQ(result->received, package_.size()) << path;
        // The length is shown when the server announced it.
        EXPECT_EQ(result->total,
                  std::string(path) == "/pkg" ? std::optional(package_.size()) : std::nullopt)
            << path;
        const auto held = updates.downloaded_update();
        ASSERT_TRUE(held) << path;
        EXPECT_EQ(held->second->view(), package_) << path;
        EXPECT_TRUE(OperationLock::try_lock(updates.operation_lock)) << path;
    }
}

TEST_F(UpdateDownload, ProgressIsShownWhileTheTransferRuns) {
    Updates updates;
    offer(updates, "/drip", signer_.signature(package_));
    auto running =
        std::async(std::launch::async, [&] { return download_update(context(), updates); });
    ASSERT_TRUE(test_support::eventually([&] { return updates.current_status().received >= 50; }));
    const UpdateStatus midway = updates.current_status();
    EXPECT_EQ(midway.phase, UpdatePhase::downloading);
    EXPECT_EQ(midway.total, std::nullopt);
    EXPECT_EQ(midway.received % 10, 0u);
    // Meanwhile the other long commands are refused; the poll and the cancel are not.
    EXPECT_EQ(phase_error(check_update(context(), updates)), "refused: Обновление уже выполняется");
    EXPECT_EQ(phase_error(download_update(context(), updates)),
              "refused: Обновление уже выполняется");

    const auto asked = std::chrono::steady_clock::now();
    const UpdateStatus answered = cancel_update(updates);
    EXPECT_EQ(answered.phase, UpdatePhase::downloading);
    ASSERT_EQ(running.wait_for(5s), std::future_status::ready);
    const auto took = std::chrono::steady_clock::now() - asked;
    const auto result = running.get();
    EXPECT_EQ(phase_error(result), "available -");
    EXPECT_GE(result->received, midway.received);
    EXPECT_FALSE(updates.downloaded_update());
    // The transfer is broken off within the 50 ms poll, with room for a loaded machine.
    EXPECT_LT(took, 250ms) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
    std::printf("cancel answered after %lld ms\n",
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));

    // A new download starts from nothing.
    offer(updates, "/pkg", signer_.signature(package_));
    ASSERT_EQ(phase_error(download_update(context(), updates)), "ready -");
}

TEST_F(UpdateDownload, FailuresAreReportedInTheStatus) {
    // /huge announces one byte more than the product's limit: refused before the body.
    ASSERT_EQ(MAX_UPDATE_PACKAGE_SIZE, 268'435'456u);
    struct Case {
        const char* path;
        std::string signature;
        std::string expected;
        std::uint64_t received;
    };
    TestSigner::Options legacy;
    legacy.prehashed = false;
    const std::vector<Case> cases{
        {"/pkg", TestSigner(2).signature(package_),
         "available Подпись обновления недействительна. Установка отменена.", package_.size()},
        {"/pkg", signer_.signature(package_.substr(1)),
         "available Подпись обновления недействительна. Установка отменена.", package_.size()},
        {"/pkg", "bm90IGEgc2lnbmF0dXJl", "available Подпись обновления недействительна",
         package_.size()},
        {"/pkg", signer_.signature(package_, legacy), "ready -", package_.size()},
        {"/drop", signer_.signature(package_), "available Загрузка прервалась. Попробуйте ещё раз.",
         1000},
        {"/empty", signer_.signature(""), "available Получен пустой пакет обновления", 0},
        {"/missing", signer_.signature(package_), "available Не удалось скачать обновление", 0},
        {"/moved", signer_.signature(package_), "available Не удалось скачать обновление", 0},
        {"/huge", signer_.signature(package_), "available Пакет обновления слишком большой", 0},
    };
    for (const Case& c : cases) {
        Updates updates;
        offer(updates, c.path, c.signature);
        const auto result = download_update(context(), updates);
        EXPECT_EQ(phase_error(result), c.expected) << c.path;
        if (result) {
            EXPECT_EQ(result->received, c.received) << c.path;
            EXPECT_EQ(updates.downloaded_update().has_value(), result->phase == UpdatePhase::ready)
                << c.path;
        }
    }
}

TEST_F(UpdateDownload, TheLimitIsCheckedOnTheAnnouncedAndTheReceivedLength) {
    const http::Settings client = download_client(context());
    struct Case {
        const char* path;
        std::uint64_t limit;
        bool kept;
    };
    const std::uint64_t size = package_.size();
    const Case cases[] = {
        {"/pkg", size, true},
        {"/pkg", size - 1, false},
        {"/chunked", size, true},
        {"/chunked", size - 1, false},
    };
    for (const Case& c : cases) {
        Updates updates;
        const auto bytes = download_update_package(client, server_.url(c.path), c.limit, updates);
        EXPECT_EQ(bytes.has_value(), c.kept) << c.path << " " << c.limit;
        if (!bytes) {
            EXPECT_EQ(bytes.error().message, "Пакет обновления слишком большой");
            // Announced: nothing was taken; counted: it stopped before passing the limit.
            EXPECT_LE(updates.current_status().received, c.limit);
        }
    }
}

// The HTTP client hands the body to the download's buffer chunk by chunk; a buffer that cannot
// grow breaks the transfer off.
TEST_F(UpdateDownload, TheBodyGoesToTheBufferOnly) {
    std::string taken;
    std::optional<std::uint64_t> announced;
    http::TransferCallbacks callbacks;
    callbacks.body = [&](std::string_view chunk, std::optional<std::uint64_t> total) {
        taken += chunk;
        announced = total;
        return true;
    };
    auto response = http::get(server_.url("/pkg"), download_client(context()), callbacks);
    ASSERT_TRUE(response);
    EXPECT_EQ(taken, package_);
    EXPECT_EQ(announced, package_.size());
    EXPECT_TRUE(response->body.empty());

    callbacks.body = [](std::string_view, std::optional<std::uint64_t>) { return false; };
    response = http::get(server_.url("/pkg"), download_client(context()), callbacks);
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().failure, http::Failure::body);
}

TEST_F(UpdateDownload, TheBytesAreTakenAsTheServerSentThem) {
    Updates updates;
    offer(updates, "/encoded", signer_.signature(gzip_like_));
    EXPECT_EQ(phase_error(download_update(context(), updates)), "ready -");
    EXPECT_EQ(updates.downloaded_update()->second->view(), gzip_like_);
    EXPECT_EQ(accept_encoding_, "");  // no compressed body was asked for
}

TEST_F(UpdateDownload, Preconditions) {
    Updates updates;
    EXPECT_EQ(phase_error(download_update(context(), updates)),
              "refused: Сначала проверьте обновления");
    EXPECT_EQ(phase_error(download_update(local_context({}), updates)),
              "refused: Канал обновлений пока недоступен");
    EXPECT_EQ(
        phase_error(download_update(local_context(channel({"https://a.example/#x"})), updates)),
        "refused: Некорректный адрес обновлений");

    offer(updates, "/pkg", signer_.signature(package_));
    UpdateRecord insecure = *updates.pending_update();
    insecure.download_url = "http://localhost:1/pkg";
    updates.record_check_result(std::optional(insecure));
    EXPECT_EQ(phase_error(download_update(context(), updates)),
              "refused: Небезопасный адрес обновления");
    EXPECT_EQ(updates.current_status().phase, UpdatePhase::available);

    // After a check that found nothing newer there is nothing to download.
    updates.record_check_result(std::optional<UpdateRecord>());
    EXPECT_EQ(phase_error(download_update(context(), updates)),
              "refused: Сначала проверьте обновления");
    EXPECT_TRUE(OperationLock::try_lock(updates.operation_lock));
}

TEST_F(UpdateDownload, ADownloadWhileReadyReplacesThePackage) {
    Updates updates;
    offer(updates, "/pkg", signer_.signature(package_));
    ASSERT_EQ(phase_error(download_update(context(), updates)), "ready -");
    const Package first = updates.downloaded_update()->second;
    ASSERT_EQ(phase_error(download_update(context(), updates)), "ready -");
    EXPECT_NE(updates.downloaded_update()->second.get(), first.get());
}

TEST_F(UpdateDownload, ADownloadAfterOneThatFailedHalfWayStartsFromNothing) {
    Updates updates;
    offer(updates, "/drop", signer_.signature(package_));
    const auto first = download_update(context(), updates);
    ASSERT_EQ(phase_error(first), "available Загрузка прервалась. Попробуйте ещё раз.");
    ASSERT_EQ(first->received, 1000u);
    ASSERT_EQ(first->total, std::optional<std::uint64_t>(2000));

    // What the status shows when the next transfer begins, before a byte of it has come, and
    // after a failure that brought no byte at all.
    UpdateContext watched = context();
    std::optional<UpdateStatus> at_start;
    watched.transfer = [&](const std::string& url, const http::Settings& client,
                           const http::TransferCallbacks& callbacks) {
        at_start = updates.current_status();
        return http::get(url, client, callbacks);
    };
    offer(updates, "/missing", signer_.signature(package_));
    const auto second = download_update(watched, updates);
    ASSERT_TRUE(at_start.has_value());
    EXPECT_EQ(at_start->phase, UpdatePhase::downloading);
    EXPECT_EQ(at_start->received, 0u);
    EXPECT_EQ(at_start->total, std::nullopt);
    EXPECT_EQ(at_start->error, std::nullopt);
    ASSERT_EQ(phase_error(second), "available Не удалось скачать обновление");
    EXPECT_EQ(second->received, 0u);
    EXPECT_EQ(second->total, std::nullopt);
}

// The client the download builds, as its transfer is given it, carries the product's limits.
TEST_F(UpdateDownload, TheClientHasTheProductsLimits) {
    UpdateContext product = context();
    product.timings = timings::Updates{};
    std::vector<http::Settings> clients;
    product.transfer = [&clients](const std::string& url, const http::Settings& client,
                                  const http::TransferCallbacks& callbacks) {
        clients.push_back(client);
        return http::get(url, client, callbacks);
    };
    Updates updates;
    offer(updates, "/pkg", signer_.signature(package_));
    EXPECT_EQ(phase_error(download_update(product, updates)), "ready -");

    ASSERT_EQ(clients.size(), 1u);
    const http::Settings& client = clients[0];
    EXPECT_EQ(client.connect_timeout, 8s);
    EXPECT_EQ(client.total_timeout, 300s);
    EXPECT_FALSE(client.redirects);
    EXPECT_EQ(client.max_body, 268'435'456u);
    // Nothing else changed: no header of its own, the environment's proxy, the body read.
    EXPECT_EQ(client.user_agent, "");
    EXPECT_FALSE(client.proxy);
    EXPECT_TRUE(client.read_body);
    EXPECT_TRUE(client.https_only);
    EXPECT_EQ(client.extra_ca_file, product.extra_ca_file);
}

// The limits at work, made short: a transfer paced over a good part of the whole limit
// completes; one that stalls longer, before or after the answer's head, ends with its text; a
// server that never finishes the handshake is given up at the connect limit.
TEST_F(UpdateDownload, TheTimeLimitsEndTheTransfer) {
    SilentEndpoint silent;
    UpdateContext limited = context();
    // Short, but with room for a handshake (part of the connect limit) on a busy machine in an
    // instrumented build: 1 s was once too little there.
    limited.timings.download_connect_timeout = 2500ms;
    limited.timings.download_total_timeout = 5000ms;
    struct Case {
        std::string url;
        std::string expected;
        std::chrono::milliseconds at_least;
        std::chrono::milliseconds below;
    };
    const std::vector<Case> cases{
        {server_.url("/paced"), "ready -", 750ms, 5000ms},
        {server_.url("/stall-body"), "available Загрузка прервалась. Попробуйте ещё раз.", 4900ms,
         7000ms},
        {server_.url("/stall-head"), "available Не удалось скачать обновление", 4900ms, 7000ms},
        {silent.url("/pkg"), "available Не удалось скачать обновление", 2450ms, 4900ms},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        Updates updates;
        offer_url(updates, c.url, signer_.signature(package_));
        const auto start = std::chrono::steady_clock::now();
        const auto result = download_update(limited, updates);
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - start);
        EXPECT_EQ(phase_error(result), c.expected);
        EXPECT_GE(took, c.at_least) << took.count() << " ms";
        EXPECT_LT(took, c.below) << took.count() << " ms";
    }
}

// The product's limit, at its edge, with and without an announced length: a package of exactly
// the limit announced is taken whole, one byte more announced is refused before its body, and
// without an announcement every byte up to the limit is taken and the last byte, sent as a chunk
// of its own, is refused. The transfer hands the download's buffer only the first chunk, so the
// test holds little memory while the client counts every byte; a signature text that does not
// decode ends the download as soon as the bytes are in, so a package that passed the limit shows
// that text.
TEST_F(UpdateDownload, TheSizeLimitIsExactlyTwoHundredFiftySixMebibytes) {
    UpdateContext light = context();
    // A quarter of a gibibyte over TLS takes its time in an instrumented build on a busy machine:
    // the product's whole-request limit, not the fixture's short one, so only the size decides.
    light.timings.download_total_timeout = timings::Updates{}.download_total_timeout;
    light.transfer = [](const std::string& url, const http::Settings& client,
                        const http::TransferCallbacks& callbacks) {
        http::TransferCallbacks first_chunk_kept = callbacks;
        bool kept = false;
        first_chunk_kept.body = [&](std::string_view chunk, std::optional<std::uint64_t> total) {
            return std::exchange(kept, true) || callbacks.body(chunk, total);
        };
        return http::get(url, client, first_chunk_kept);
    };
    constexpr std::uint64_t limit = 268'435'456;
    struct Case {
        std::string path;
        std::string expected;
        std::uint64_t received;
        std::optional<std::uint64_t> total;
    };
    const std::vector<Case> cases{
        {"/sized/" + std::to_string(limit), "available Подпись обновления недействительна", limit,
         limit},
        {"/sized/" + std::to_string(limit + 1), "available Пакет обновления слишком большой", 0,
         std::nullopt},
        {"/chunked/" + std::to_string(limit + 1), "available Пакет обновления слишком большой",
         limit, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        Updates updates;
        offer(updates, c.path, "bm90IGEgc2lnbmF0dXJl");
        const auto result = download_update(light, updates);
        EXPECT_EQ(phase_error(result), c.expected);
        if (result) {
            EXPECT_EQ(result->received, c.received);
            EXPECT_EQ(result->total, c.total);
        }
    }
}

// Once the bytes are in, a cancel no longer counts: the signature check, held up here until the
// cancel has been answered, decides.
TEST_F(UpdateDownload, ACancelDuringTheSignatureCheckChangesNothing) {
    struct Case {
        const char* name;
        std::string signature;
        std::string expected;
    };
    const std::vector<Case> cases{
        {"a good signature", signer_.signature(package_), "ready -"},
        {"another key's signature", TestSigner(2).signature(package_),
         "available Подпись обновления недействительна. Установка отменена."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Updates updates;
        offer(updates, "/pkg", c.signature);
        std::promise<void> entered;
        std::promise<void> go_on;
        UpdateContext held = context();
        held.check_package = [&entered, until = go_on.get_future().share()](
                                 std::string_view package, std::string_view signature,
                                 std::string_view key) {
            entered.set_value();
            until.wait();
            return verify_update_signature(package, signature, key);
        };
        auto running =
            std::async(std::launch::async, [&] { return download_update(held, updates); });
        const bool checking = entered.get_future().wait_for(10s) == std::future_status::ready;
        const UpdateStatus answered = cancel_update(updates);
        go_on.set_value();
        ASSERT_TRUE(checking);
        EXPECT_EQ(answered.phase, UpdatePhase::downloading);
        EXPECT_EQ(answered.received, package_.size());

        const auto result = running.get();
        EXPECT_EQ(phase_error(result), c.expected);
        EXPECT_EQ(updates.downloaded_update().has_value(),
                  result && result->phase == UpdatePhase::ready);
        EXPECT_EQ(phase_error(updates.current_status()), c.expected);
    }
}

}  // namespace
}  // namespace tovrin::updates
