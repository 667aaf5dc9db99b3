#include "common/http.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "support/https_server.hpp"

namespace tovrin::http {
namespace {

using namespace std::chrono_literals;
using test_support::HttpsServer;
using test_support::TestAuthority;

constexpr std::uint64_t LIMIT = 1000;

Settings test_settings() {
    Settings settings;
    settings.connect_timeout = 2s;
    settings.total_timeout = 5s;
    settings.user_agent = "Tester/1.0";
    settings.max_body = LIMIT;
    settings.extra_ca_file = TestAuthority::get().ca_file();
    return settings;
}

// Follows at most `hops` redirects, and only to https.
RedirectPolicy at_most(std::size_t hops) {
    return [hops](std::string_view target, const std::vector<std::string>& requested) -> Result<> {
        if (requested.size() > hops)
            return fail("too many");
        if (!target.starts_with("https:"))
            return fail("not https");
        return {};
    };
}

class HttpTest : public ::testing::Test {
  protected:
    void SetUp() override {
        auto& s = server_.server();
        s.Get("/ok", [](const auto&, auto& res) { res.set_content("hello", "text/plain"); });
        s.Get("/agent", [](const auto& req, auto& res) {
            res.set_content(req.get_header_value("User-Agent"), "text/plain");
        });
        s.Get("/missing", [](const auto&, auto& res) {
            res.status = 404;
            res.set_content("nothing here", "text/plain");
        });
        s.Get("/error-large", [](const auto&, auto& res) {
            res.status = 500;
            res.set_content(std::string(LIMIT * 5, 'e'), "text/plain");
        });
        s.Get(R"(/sized/(\d+))", [](const auto& req, auto& res) {
            res.set_content(std::string(std::stoul(req.matches[1]), 's'), "text/plain");
        });
        s.Get(R"(/chunked/(\d+))", [](const auto& req, auto& res) {
            const std::size_t size = std::stoul(req.matches[1]);
            res.set_chunked_content_provider("text/plain", [size](std::size_t, auto& sink) {
                for (std::size_t sent = 0; sent < size; sent += 100) {
                    const std::string piece(std::min<std::size_t>(100, size - sent), 'c');
                    sink.write(piece.data(), piece.size());
                }
                sink.done();
                return true;
            });
        });
        // Announces more than the limit, then sends a little and stalls.
        s.Get("/announced", [this](const auto&, auto& res) {
            res.set_content_provider(LIMIT + 1, "text/plain",
                                     [this](std::size_t, std::size_t, auto& sink) {
                                         sink.write("0123456789", 10);
                                         for (int i = 0; i < 300 && !stop_.load(); ++i) {
                                             std::this_thread::sleep_for(10ms);
                                         }
                                         return false;
                                     });
        });
        s.Get("/stall", [this](const auto&, auto& res) {
            res.set_chunked_content_provider("text/plain", [this](std::size_t, auto& sink) {
                sink.write("abc", 3);
                for (int i = 0; i < 300 && !stop_.load() && sink.is_writable(); ++i) {
                    std::this_thread::sleep_for(10ms);
                }
                return false;
            });
        });
        s.Get(R"(/hop/(\d+))", [this](const auto& req, auto& res) {
            const int left = std::stoi(req.matches[1]);
            if (left == 0) {
                res.set_content("arrived", "text/plain");
            } else {
                res.set_redirect("/hop/" + std::to_string(left - 1), 302);
            }
        });
        s.Get("/to-http", [this](const auto&, auto& res) {
            res.set_redirect("http://localhost:" + std::to_string(server_.port()) + "/ok", 301);
        });
        server_.start();
    }
    void TearDown() override { stop_ = true; }

    std::atomic<bool> stop_{false};
    HttpsServer server_;
};

TEST_F(HttpTest, AnswersByStatusAndSize) {
    struct Case {
        std::string path;
        long status;  // 0: a failure is expected
        std::optional<Failure> failure;
        std::size_t body_size;
    };
    const Case cases[] = {
        {"/ok", 200, std::nullopt, 5},
        {"/missing", 404, std::nullopt, 0},      // the body of a failed answer is not read
        {"/error-large", 500, std::nullopt, 0},  // a large error body is not "too large"
        {"/sized/1000", 200, std::nullopt, 1000},
        {"/sized/1001", 0, Failure::too_large, 0},  // announced
        {"/chunked/1000", 200, std::nullopt, 1000},
        {"/chunked/1001", 0, Failure::too_large, 0},  // counted
        {"/hop/2", 302, std::nullopt, 0},             // without a policy a redirect is the answer
    };
    for (const Case& c : cases) {
        auto response = get(server_.url(c.path), test_settings());
        if (c.failure) {
            ASSERT_FALSE(response.has_value()) << c.path;
            EXPECT_EQ(response.error().failure, *c.failure) << c.path;
        } else {
            ASSERT_TRUE(response.has_value()) << c.path << ": " << response.error().detail;
            EXPECT_EQ(response->status, c.status) << c.path;
            EXPECT_EQ(response->body.size(), c.body_size) << c.path;
        }
    }
}

TEST_F(HttpTest, AnAnnouncedLengthBeyondTheLimitEndsTheRequestBeforeTheBody) {
    bool progressed = false;
    Hooks hooks;
    hooks.progress = [&](std::uint64_t, std::optional<std::uint64_t>) { progressed = true; };
    const auto start = std::chrono::steady_clock::now();
    auto response = get(server_.url("/announced"), test_settings(), hooks);
    ASSERT_FALSE(response.has_value());
    EXPECT_EQ(response.error().failure, Failure::too_large);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);  // not by the stall's timeout
    EXPECT_FALSE(progressed);
}

TEST_F(HttpTest, SendsTheUserAgent) {
    auto response = get(server_.url("/agent"), test_settings());
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->body, "Tester/1.0");
}

TEST_F(HttpTest, RedirectsFollowThePolicy) {
    Settings settings = test_settings();
    settings.redirects = at_most(4);

    auto four = get(server_.url("/hop/4"), settings);
    ASSERT_TRUE(four.has_value()) << four.error().detail;
    EXPECT_EQ(four->body, "arrived");

    auto five = get(server_.url("/hop/5"), settings);
    ASSERT_FALSE(five.has_value());
    EXPECT_EQ(five.error().failure, Failure::request);
    EXPECT_EQ(five.error().detail, "too many");

    auto insecure = get(server_.url("/to-http"), settings);
    ASSERT_FALSE(insecure.has_value());
    EXPECT_EQ(insecure.error().detail, "not https");

    // Even a policy that lets http through cannot make an https-only client use it.
    settings.redirects = [](std::string_view, const std::vector<std::string>&) -> Result<> {
        return {};
    };
    auto forced = get(server_.url("/to-http"), settings);
    ASSERT_FALSE(forced.has_value());
    EXPECT_EQ(forced.error().failure, Failure::request);
}

TEST_F(HttpTest, AStallAfterTheHeadersIsABodyFailure) {
    Settings settings = test_settings();
    settings.total_timeout = 400ms;
    const auto start = std::chrono::steady_clock::now();
    auto response = get(server_.url("/stall"), settings);
    ASSERT_FALSE(response.has_value());
    EXPECT_EQ(response.error().failure, Failure::body);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

TEST_F(HttpTest, CancelBreaksTheTransferOff) {
    std::atomic<int> asked{0};
    Hooks hooks;
    hooks.cancelled = [&] { return ++asked > 3; };
    const auto start = std::chrono::steady_clock::now();
    auto response = get(server_.url("/stall"), test_settings(), hooks);
    ASSERT_FALSE(response.has_value());
    EXPECT_EQ(response.error().failure, Failure::cancelled);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

TEST_F(HttpTest, ProgressReportsHeldBytesAndAnnouncedLength) {
    std::vector<std::pair<std::uint64_t, std::optional<std::uint64_t>>> seen;
    Hooks hooks;
    hooks.progress = [&](std::uint64_t received, std::optional<std::uint64_t> total) {
        seen.emplace_back(received, total);
    };
    ASSERT_TRUE(get(server_.url("/sized/1000"), test_settings(), hooks).has_value());
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().first, 1000u);
    EXPECT_EQ(seen.back().second, std::optional<std::uint64_t>(1000));

    seen.clear();
    ASSERT_TRUE(get(server_.url("/chunked/1000"), test_settings(), hooks).has_value());
    EXPECT_EQ(seen.back().first, 1000u);
    EXPECT_EQ(seen.back().second, std::nullopt);
}

TEST_F(HttpTest, UntrustedCertificatesAndPlainHttpAreRequestFailures) {
    Settings settings = test_settings();
    settings.extra_ca_file.reset();
    auto untrusted = get(server_.url("/ok"), settings);
    ASSERT_FALSE(untrusted.has_value());
    EXPECT_EQ(untrusted.error().failure, Failure::request);

    auto plain = get("http://localhost:" + std::to_string(server_.port()) + "/ok", test_settings());
    ASSERT_FALSE(plain.has_value());
    EXPECT_EQ(plain.error().failure, Failure::request);
}

TEST(Http, APeerThatNeverSpeaksTlsTimesOutBeforeTheAnswer) {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    socklen_t length = sizeof address;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);

    Settings settings = test_settings();
    settings.connect_timeout = 300ms;
    auto response =
        get("https://localhost:" + std::to_string(ntohs(address.sin_port)) + "/", settings);
    ::close(listener);
    ASSERT_FALSE(response.has_value());
    EXPECT_EQ(response.error().failure, Failure::request);
}

}  // namespace
}  // namespace tovrin::http
