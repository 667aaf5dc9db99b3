/*
 * Runs import, refresh and server selection against a local HTTPS server, checking the body size
 * limit, redirects, the overall timeout, certificate trust, the tunnel checks and that every
 * failure leaves the stored file as it was. The fixture registers routes serving the current body,
 * error statuses, payloads of an exact size (announced or chunked), stalls, redirect chains and
 * text that is not UTF-8, then points the dependencies at a temporary directory, the test
 * certificate authority and a FakeController. FakeController counts locks and tunnel checks, so
 * the tests can assert how often the lock is taken and when the check runs. keep_selected_server
 * and subscription_redirect_policy are also tested directly at the end.
 */
#include "subscription/subscription_download.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <functional>
#include <thread>
#include <utility>

#include "subscription/messages.hpp"
#include "support/https_server.hpp"
#include "support/temp_dir.hpp"

namespace tovrin::subscription {
namespace {

using namespace std::chrono_literals;
using test_support::HttpsServer;
using test_support::read_bytes;
using test_support::TempDir;

// The refusal message used by the controller below; the tests compare error messages to it
// exactly.
const std::string DISCONNECT_FIRST = "Сначала отключите VPN, затем измените подписку или сервер.";

std::string hy2(const std::string& name, const std::string& host, int port) {
    return "hysteria2://secret@" + host + ":" + std::to_string(port) + "/?sni=cdn.example#" + name;
}

// Three valid servers and one line that is not a link, so a good import reports three servers and
// one skipped.
const std::string BODY = hy2("Alpha", "a.example", 443) + "\n" + hy2("Beta", "b.example", 443) +
                         "\n" + hy2("Gamma", "c.example", 8443) + "\nnot a link\n";

// A stand-in for the connection code: counts locks and checks, and says the tunnel is up
// when told to.
struct FakeController {
    // locks counts every lock taken, held counts locks not yet released, and checks counts calls
    // to ensure_disconnected.
    std::atomic<int> locks{0};
    std::atomic<int> held{0};
    std::atomic<int> checks{0};
    // With 2, the first check passes and the second fails; 1 fails the very first check; 1000 is
    // never reached here.
    std::atomic<int> connected_from_check{1000};  // checks from this one on report "up"

    ControllerAccess access() {
        return ControllerAccess{
            .lock =
                [this] {
                    ++locks;
                    ++held;
                    // A shared_ptr built from nullptr with a deleter still runs the deleter when
                    // its last owner goes, so held drops exactly when the caller releases the
                    // handle.
                    return std::shared_ptr<void>(nullptr, [this](void*) { --held; });
                },
            .ensure_disconnected = [this]() -> Result<> {
                // Requires exactly one lock held during each check, catching both a check made
                // without the lock and a nested lock.
                EXPECT_EQ(held.load(), 1) << "checked without the lock";
                // The counter is raised before the comparison, so the check whose number equals
                // connected_from_check is the first to fail.
                if (++checks >= connected_from_check)
                    return fail(DISCONNECT_FIRST);
                return {};
            },
        };
    }
};

class SubscriptionDownloadTest : public ::testing::Test {
  protected:
    void SetUp() override {
        auto& s = server_.server();
        // Records each hit, the User-Agent header and the q parameter, and serves body_, which
        // tests replace to simulate a changed subscription.
        s.Get("/sub", [this](const auto& req, auto& res) {
            ++hits_;
            agent_ = req.get_header_value("User-Agent");
            query_ = req.get_param_value("q");
            res.set_content(body_, "text/plain");
        });
        s.Get(R"(/status/(\d+))", [](const auto& req, auto& res) {
            // Any status comes with a 2,000,000-byte body, larger than the body limit, so
            // expecting the status message for 404 and 500 shows that the status is reported
            // without that body being read.
            res.status = std::stoi(req.matches[1]);
            res.set_content(std::string(2'000'000, 'x'), "text/plain");
        });
        s.Get(R"(/sized/(\d+))", [](const auto& req, auto& res) {
            // Content of exactly the requested size, sent with its length known in advance.
            res.set_content(padded(std::stoul(req.matches[1])), "text/plain");
        });
        s.Get(R"(/streamed/(\d+))", [](const auto& req, auto& res) {
            const std::string content = padded(std::stoul(req.matches[1]));
            // Chunked with no announced length, written in 64 KiB pieces, so the limit can only be
            // enforced while the body is read.
            res.set_chunked_content_provider("text/plain", [content](std::size_t, auto& sink) {
                for (std::size_t at = 0; at < content.size(); at += 65536) {
                    sink.write(content.data() + at,
                               std::min<std::size_t>(65536, content.size() - at));
                }
                sink.done();
                return true;
            });
        });
        // Announces one byte too many, then sends a little and stalls.
        s.Get("/announced", [this](const auto&, auto& res) {
            // The announced length alone exceeds the limit; the provider then writes 12 bytes,
            // waits up to 2 s (200 × 10 ms) or until stop_, and aborts, so TOO_LARGE must come
            // from the header before the 1.5 s timeout.
            res.set_content_provider(MAX_SUBSCRIPTION_BODY_BYTES + 1, "text/plain",
                                     [this](std::size_t, std::size_t, auto& sink) {
                                         sink.write("hysteria2://", 12);
                                         for (int i = 0; i < 200 && !stop_.load(); ++i) {
                                             std::this_thread::sleep_for(10ms);
                                         }
                                         return false;
                                     });
        });
        s.Get("/stall", [this](const auto&, auto& res) {
            // Sends 12 bytes and then nothing for up to 2 s, ending early on stop_ or once the
            // client is gone; the client must end with BODY_FAILED within its 1.5 s limit.
            res.set_chunked_content_provider("text/plain", [this](std::size_t, auto& sink) {
                sink.write("hysteria2://", 12);
                for (int i = 0; i < 200 && !stop_.load() && sink.is_writable(); ++i) {
                    std::this_thread::sleep_for(10ms);
                }
                return false;
            });
        });
        s.Get(R"(/hop/(\d+))", [](const auto& req, auto& res) {
            // /hop/3 answers /hop/2, then /hop/1 and /hop/0 answer, and /hop/0 points at /sub:
            // four redirects; /hop/4 needs five.
            const int left = std::stoi(req.matches[1]);
            res.set_redirect(left == 0 ? "/sub" : "/hop/" + std::to_string(left - 1), 302);
        });
        s.Get("/to-http", [this](const auto&, auto& res) {
            // A redirect from HTTPS to plain http on the same port, which the redirect policy
            // refuses.
            res.set_redirect("http://localhost:" + std::to_string(server_.port()) + "/sub", 302);
        });
        // /slow-hop/<left>/<ms> waits <ms>, then redirects to the next hop; the last one serves
        // the body.
        s.Get(R"(/slow-hop/(\d+)/(\d+))", [this](const auto& req, auto& res) {
            const int left = std::stoi(req.matches[1]);
            const std::string wait = req.matches[2];
            // Every hop, the last one included, sleeps first, so /slow-hop/4/900 is five requests
            // of at least 900 ms each.
            std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(wait)));
            if (left == 0) {
                res.set_content(body_, "text/plain");
            } else {
                res.set_redirect("/slow-hop/" + std::to_string(left - 1) + "/" + wait, 302);
            }
        });
        s.Get("/latin1", [](const auto&, auto& res) {
            // The name contains a lone byte that is not valid UTF-8, so the body parser, not the
            // download, rejects it.
            res.set_content(hy2("Caf\xE9", "a.example", 443) + "\n", "text/plain");
        });
        // Routes must all be registered before the server starts.
        server_.start();
        // paths_ is a fixture member, so this pointer stays valid for the whole test.
        deps_.paths = &paths_;
        deps_.app_version = "0.2.16";
        deps_.client.connect_timeout = 2s;
        deps_.client.total_timeout = 5s;
        // Trusts the authority that signed the server's certificate; the untrusted-certificate
        // test clears this again.
        deps_.client.extra_ca_file = test_support::TestAuthority::get().ca_file();
        deps_.controller = controller_.access();
    }
    // Lets stalling providers stop waiting instead of running out their 2 s loops while the server
    // shuts down.
    void TearDown() override { stop_ = true; }

    // A valid body of exactly `size` bytes: one link, then a comment line filling the rest.
    static std::string padded(std::size_t size) {
        std::string content = hy2("Padded", "p.example", 443) + "\n#";
        // size must be at least the length of the link line plus '#'; /sized/1048576 gives exactly
        // 1,048,576 bytes with one server.
        content += std::string(size - content.size(), 'p');
        return content;
    }

    std::filesystem::path file() const {
        // Where the tests expect the stored subscription, read byte for byte to prove failures
        // change nothing.
        return dir_ / "roaming" / "com.quelmora.vpn" / "subscription.json";
    }
    std::string url(const std::string& path) const { return server_.url(path); }

    // stop_ and hits_ are atomic because server threads touch them; agent_ and query_ are written
    // on a server thread and read only after the call returns.
    std::atomic<bool> stop_{false};
    std::atomic<int> hits_{0};
    std::string agent_;
    std::string query_;
    std::string body_ = BODY;
    HttpsServer server_;
    TempDir dir_;
    // Declared after dir_, so dir_ already exists when its path is used here.
    AppPaths paths_ = test_support::paths_under(dir_.path());
    FakeController controller_;
    SubscriptionDependencies deps_;
};

TEST_F(SubscriptionDownloadTest, ImportStoresTheTrimmedLinkAsTypedAndTheServers) {
    // The parser's form of this link differs from it: scheme and host in lower case, the space
    // in the query escaped. The request uses that form; the file keeps the link as typed.
    const std::string typed = "HTTPS://LocalHost:" + std::to_string(server_.port()) + "/sub?q=a b";
    // Leading space and tab and the trailing newline must be trimmed, while the capitals and the
    // raw space must survive.
    auto view = import_subscription(deps_, "  \t" + typed + " \n");
    ASSERT_TRUE(view.has_value()) << view.error().message;
    EXPECT_TRUE(view->configured);
    // The one skipped server is BODY's "not a link" line.
    EXPECT_EQ(view->skipped_servers, 1u);
    ASSERT_EQ(view->servers.size(), 3u);
    EXPECT_EQ(view->servers[1].name, "Beta");
    EXPECT_EQ(view->selected_server_id, "server-1");
    EXPECT_EQ(agent_, "TovrinVPN-Desktop/0.2.16");
    // One lock covers the whole import, and both checks run under it, as FakeController verifies.
    EXPECT_EQ(controller_.locks, 1);
    EXPECT_EQ(controller_.checks, 2);  // before the download and before the save
    EXPECT_EQ(controller_.held, 0);

    auto stored = load_subscription(paths_);
    ASSERT_TRUE(stored.has_value() && stored->has_value());
    EXPECT_EQ((*stored)->subscription_url, typed);
    EXPECT_EQ(query_, "a b");
}

TEST_F(SubscriptionDownloadTest, DownloadFailuresEndInTheirMessageAndChangeNothing) {
    // A first good import gives a file for each failure to be compared against.
    ASSERT_TRUE(import_subscription(deps_, url("/sub")).has_value());
    const std::string before = read_bytes(file());

    const std::string download_failed(messages::DOWNLOAD_FAILED);
    const std::string too_large(messages::TOO_LARGE);
    struct Case {
        std::string path;
        std::string message;
    };
    // An empty message means only the failure is checked; for /hop/3 the import is expected to
    // succeed.
    const Case cases[] = {
        {"/status/404", "Сервер подписки вернул HTTP 404"},
        {"/status/500", "Сервер подписки вернул HTTP 500"},  // its large body is not read
        {"/status/204", ""},                                 // 2xx, empty body: the body's message
        {"/sized/1048577", too_large},
        {"/announced", too_large},  // before the body, not by the stall's timeout
        {"/streamed/1048577", too_large},
        {"/stall", std::string(messages::BODY_FAILED)},
        {"/hop/3", ""},               // four redirects
        {"/hop/4", download_failed},  // a fifth
        {"/to-http", download_failed},
        {"/latin1", ""},  // not UTF-8: the body's own message
    };
    for (const Case& c : cases) {
        // A short limit where the server stalls; room elsewhere for a slow machine (a megabyte
        // through TLS under ThreadSanitizer on a loaded machine can take longer than the stall).
        const bool stalls = c.path == "/stall" || c.path == "/announced";
        deps_.client.total_timeout = stalls ? 1500ms : 20'000ms;
        auto view = import_subscription(deps_, url(c.path));
        // The successful import stored the /hop/3 address, so importing /sub again restores the
        // exact bytes the later cases compare to.
        if (c.path == "/hop/3") {
            EXPECT_TRUE(view.has_value()) << c.path;
            ASSERT_TRUE(import_subscription(deps_, url("/sub")).has_value());
            continue;
        }
        ASSERT_FALSE(view.has_value()) << c.path;
        if (!c.message.empty()) {
            EXPECT_EQ(view.error().message, c.message) << c.path;
        }
        // Whatever the failure, the stored file must stay byte for byte as before.
        EXPECT_EQ(read_bytes(file()), before) << c.path;
    }
}

TEST_F(SubscriptionDownloadTest, TheSizeLimitIsInclusive) {
    // 1,048,576 bytes pass where 1,048,577 failed above, both when the length is announced and
    // when the body is chunked.
    for (const char* path : {"/sized/1048576", "/streamed/1048576"}) {
        auto view = import_subscription(deps_, url(path));
        ASSERT_TRUE(view.has_value()) << path << ": " << view.error().message;
        EXPECT_EQ(view->servers.size(), 1u);
    }
}

TEST_F(SubscriptionDownloadTest, UntrustedCertificateIsADownloadFailure) {
    // Without the test authority the server's certificate does not verify, and that is reported as
    // a plain download failure.
    deps_.client.extra_ca_file.reset();
    auto view = import_subscription(deps_, url("/sub"));
    ASSERT_FALSE(view.has_value());
    EXPECT_EQ(view.error().message, messages::DOWNLOAD_FAILED);
}

TEST_F(SubscriptionDownloadTest, TheTunnelCheckComesFirstAndAgainBeforeTheSave) {
    // Failing the very first check refuses even input that is not a link and makes no request, so
    // the check precedes reading the address.
    controller_.connected_from_check = 1;
    auto refused = import_subscription(deps_, "not a link at all");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message, DISCONNECT_FIRST);
    EXPECT_EQ(hits_, 0);

    // The counter keeps counting across imports, so it is cleared before the second scenario.
    controller_.checks = 0;
    // The download happens (one hit), but the check before the save refuses it, so no file is
    // created.
    controller_.connected_from_check = 2;  // the tunnel comes up during the download
    auto late = import_subscription(deps_, url("/sub"));
    ASSERT_FALSE(late.has_value());
    EXPECT_EQ(late.error().message, DISCONNECT_FIRST);
    EXPECT_EQ(hits_, 1);
    EXPECT_FALSE(std::filesystem::exists(file()));
}

TEST_F(SubscriptionDownloadTest, RefreshKeepsTheSelectionStrictly) {
    ASSERT_TRUE(import_subscription(deps_, url("/sub")).has_value());
    // server-3 is Gamma at c.example:8443.
    ASSERT_TRUE(select_server(deps_, "server-3").has_value());

    // Renamed but at the same address: still selected.
    body_ = hy2("Alpha", "a.example", 443) + "\n" + hy2("Gamma renamed", "c.example", 8443) + "\n";
    auto refreshed = refresh_subscription(deps_);
    ASSERT_TRUE(refreshed.has_value()) << refreshed.error().message;
    // Gamma is now the second server, so the kept selection takes the new id server-2.
    EXPECT_EQ(refreshed->selected_server_id, "server-2");
    EXPECT_EQ(refreshed->skipped_servers, 0u);

    // Gone: the refresh fails and the file stays byte for byte.
    const std::string before = read_bytes(file());
    body_ = hy2("Alpha", "a.example", 443) + "\n";
    // A refresh keeps the selection strictly: no match is an error instead of a fallback.
    auto gone = refresh_subscription(deps_);
    ASSERT_FALSE(gone.has_value());
    EXPECT_EQ(gone.error().message, messages::SELECTED_SERVER_GONE);
    EXPECT_EQ(read_bytes(file()), before);

    // An import of the same body selects the first server instead.
    auto imported = import_subscription(deps_, url("/sub"));
    ASSERT_TRUE(imported.has_value());
    EXPECT_EQ(imported->selected_server_id, "server-1");
}

TEST_F(SubscriptionDownloadTest, RefreshAndSelectionNeedAStoredSubscription) {
    EXPECT_EQ(refresh_subscription(deps_).error().message, messages::IMPORT_FIRST);
    EXPECT_EQ(select_server(deps_, "server-1").error().message, messages::IMPORT_FIRST);

    ASSERT_TRUE(import_subscription(deps_, url("/sub")).has_value());
    // Ids match exactly, so "Server-1" is not found.
    EXPECT_EQ(select_server(deps_, "Server-1").error().message, messages::SERVER_NOT_FOUND);
}

// The identity of a file: a safe replacement puts a new file under the old name.
std::pair<dev_t, ino_t> file_identity(const std::filesystem::path& path) {
    // Device and inode together identify the file itself, whatever its name.
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return {info.st_dev, info.st_ino};
}

TEST_F(SubscriptionDownloadTest, SelectingTheSelectedServerStoresTheFileAgainUnchanged) {
    ASSERT_TRUE(import_subscription(deps_, url("/sub")).has_value());
    const std::string before = read_bytes(file());
    const auto identity = file_identity(file());
    const int locks = controller_.locks;

    auto same = select_server(deps_, "server-1");
    ASSERT_TRUE(same.has_value());
    EXPECT_EQ(same->selected_server_id, "server-1");
    // A new inode shows the file was replaced, not rewritten in place, although nothing in it
    // changed.
    EXPECT_NE(file_identity(file()), identity);  // written anew
    EXPECT_EQ(read_bytes(file()), before);       // with the same content
    // Selecting takes the lock once, even when nothing changes.
    EXPECT_EQ(controller_.locks, locks + 1);
}

TEST_F(SubscriptionDownloadTest, ImportKeepsTheSelectionByNameThenByAddress) {
    ASSERT_TRUE(import_subscription(deps_, url("/sub")).has_value());
    ASSERT_TRUE(select_server(deps_, "server-3").has_value());  // Gamma at c.example:8443

    // Another server now has Gamma's address, and Gamma has moved: the name decides.
    body_ = hy2("Other", "c.example", 8443) + "\n" + hy2("Gamma", "d.example", 443) + "\n";
    // Both the name Gamma and Gamma's old address are present on different servers; the name wins,
    // giving server-2.
    auto by_name = import_subscription(deps_, url("/sub"));
    ASSERT_TRUE(by_name.has_value()) << by_name.error().message;
    EXPECT_EQ(by_name->selected_server_id, "server-2");

    // Gamma, now at d.example:443, renamed: the address decides.
    body_ = hy2("Alpha", "a.example", 443) + "\n" + hy2("Delta", "d.example", 443) + "\n";
    auto by_address = import_subscription(deps_, url("/sub"));
    ASSERT_TRUE(by_address.has_value()) << by_address.error().message;
    EXPECT_EQ(by_address->selected_server_id, "server-2");
}

TEST_F(SubscriptionDownloadTest, ImportGoesOnAfterALoadFailureOnlyWhenTheFileIsDamaged) {
    struct Case {
        const char* what;
        std::function<void()> prepare;
        std::string message;  // empty: the import replaces the file
    };
    // Damaged JSON and an unsupported version let the import replace the file; a directory at the
    // file's path cannot be read, so the import stops with the load's own message and makes no
    // request.
    const Case cases[] = {
        {"damaged", [&] { test_support::write_bytes(file(), "{damaged"); }, ""},
        {"of an unsupported format",
         [&] {
             test_support::write_bytes(
                 file(), R"({"version":2,"subscription_url":"u","skipped_servers":0,)"
                         R"("selected_server_id":"a","servers":[{"id":"a","name":"n",)"
                         R"("protocol":"p","outbound":{}}]})");
         },
         ""},
        {"unreadable", [&] { std::filesystem::create_directories(file()); },
         std::string(messages::READ_FAILED) + ": "},
    };
    for (const Case& c : cases) {
        // remove_all because the previous case may have left a directory at this path.
        std::filesystem::remove_all(file());
        c.prepare();
        // Every case starts from a stored file that fails to load.
        const auto before = load_subscription(paths_);
        ASSERT_FALSE(before.has_value()) << c.what;
        hits_ = 0;
        auto view = import_subscription(deps_, url("/sub"));
        if (c.message.empty()) {
            ASSERT_TRUE(view.has_value()) << c.what << ": " << view.error().message;
            EXPECT_EQ(view->selected_server_id, "server-1") << c.what;
            auto after = load_subscription(paths_);
            EXPECT_TRUE(after.has_value() && after->has_value()) << c.what;
        } else {
            ASSERT_FALSE(view.has_value()) << c.what;
            EXPECT_TRUE(view.error().message.starts_with(c.message)) << view.error().message;
            EXPECT_EQ(view.error().message, before.error().message) << c.what;  // unchanged
            EXPECT_EQ(hits_, 0) << c.what;  // nothing downloaded
        }
    }
}

TEST_F(SubscriptionDownloadTest, TheTotalTimeoutCountsAcrossTheRedirectChain) {
    // The first request and four redirects, as many as the redirect rule lets through, of 900 ms
    // each: every one well inside the 3 s limit (room for two handshakes on a busy machine in an
    // instrumented build), all five together half as long again.
    const std::string chain = url("/slow-hop/4/900");
    // Ten seconds leave room for five requests of 900 ms, about 4.5 s in all.
    deps_.client.total_timeout = 10s;
    auto with_room = import_subscription(deps_, chain);
    ASSERT_TRUE(with_room.has_value()) << with_room.error().message;

    deps_.client.total_timeout = 3000ms;
    // Two short requests fit.
    auto two = import_subscription(deps_, url("/slow-hop/1/400"));
    ASSERT_TRUE(two.has_value()) << two.error().message;
    // The chain does not: the limit ends it in its fourth request.
    const auto start = std::chrono::steady_clock::now();
    auto cut = import_subscription(deps_, chain);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(cut.has_value());
    EXPECT_EQ(cut.error().message, messages::DOWNLOAD_FAILED);
    // Three requests take about 2.7 s and the fourth would end near 3.6 s, so the cut falls near 3
    // s, not at the 4.5 s the whole chain would need.
    EXPECT_GE(took, 2900ms);
    EXPECT_LT(took, 4000ms);
}

TEST(KeepSelectedServer, ByNameThenByAddressThenFirst) {
    const auto server = [](std::string id, std::string name, std::string protocol,
                           json::Value outbound) {
        return StoredServer{std::move(id), std::move(name), std::move(protocol),
                            std::move(outbound)};
    };
    // The port in these servers is an integer, a string, a float or missing; address matching
    // compares the JSON values exactly, so only integer 443 matches integer 443.
    const json::Value at_443 = {{"server", "h"}, {"server_port", std::uint64_t{443}}};
    const json::Value at_443_text = {{"server", "h"}, {"server_port", "443"}};
    const json::Value at_443_float = {{"server", "h"}, {"server_port", 443.0}};
    const json::Value no_port = {{"server", "h"}};
    // Two servers share the name Two, and two share Three on different protocols, to show which
    // one matching picks.
    const std::vector<StoredServer> servers = {
        server("server-1", "One", "VLESS Reality", no_port),
        server("server-2", "Two", "Hysteria2", at_443_text),
        server("server-3", "Three", "VLESS Reality", {{"server", "elsewhere"}}),
        server("server-4", "Three", "Hysteria2", at_443),
        server("server-5", "Two", "Hysteria2", at_443),
    };
    struct Case {
        std::optional<StoredServer> previous;
        bool strict;
        std::string result;  // an id, or the message
    };
    const std::string gone(messages::SELECTED_SERVER_GONE);
    // Matching keeps to the previous server's protocol, first by name and then by address; the
    // first of several matches wins; with no previous server, or when strict is false and nothing
    // matches, the first server is chosen.
    const Case cases[] = {
        {std::nullopt, true, "server-1"},
        {server("x", "Two", "Hysteria2", at_443), true, "server-2"},      // by name, the first
        {server("x", "Renamed", "Hysteria2", at_443), true, "server-4"},  // 443 is not "443"
        {server("x", "Renamed", "Hysteria2", at_443_float), true, gone},  // nor 443.0
        {server("x", "Renamed", "VLESS Reality", {{"server", "h"}}), true, "server-1"},  // absent
        {server("x", "Renamed", "VLESS XHTTP", at_443), true, gone},
        {server("x", "Renamed", "VLESS XHTTP", at_443), false, "server-1"},
        {server("x", "two", "Hysteria2", json::Value()), true, gone},  // names match exactly
        // The name under its protocol: not the server of that name on another one listed first.
        {server("x", "Three", "Hysteria2", json::Value()), true, "server-4"},
    };
    for (const Case& c : cases) {
        auto kept = keep_selected_server(servers, c.previous, c.strict);
        // Prints the id that was found, or the error message, so one expected string covers both
        // outcomes.
        EXPECT_EQ(kept ? *kept : kept.error().message, c.result)
            << (c.previous ? c.previous->name + " " + c.previous->outbound.dump() : "none");
    }
}

TEST(RedirectPolicy, FourRedirectsAndOnlyToHttps) {
    // The policy receives the target and the addresses visited so far: one or four earlier entries
    // pass and five fail, the scheme test ignores case, and both http and ftp count as insecure.
    const std::vector<std::string> one = {"https://a/"};
    const std::vector<std::string> five(5, "https://a/");
    EXPECT_TRUE(subscription_redirect_policy("https://b/", one).has_value());
    EXPECT_TRUE(subscription_redirect_policy("HTTPS://b/", std::vector<std::string>(4, "x")));
    EXPECT_EQ(subscription_redirect_policy("https://b/", five).error().message,
              messages::TOO_MANY_REDIRECTS);
    EXPECT_EQ(subscription_redirect_policy("http://b/", one).error().message,
              messages::INSECURE_REDIRECT);
    EXPECT_EQ(subscription_redirect_policy("ftp://b/", one).error().message,
              messages::INSECURE_REDIRECT);
}

}  // namespace
}  // namespace tovrin::subscription
