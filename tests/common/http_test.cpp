/*
 * Tests of the http client's `get` and `prepare`: answers by status and size against the body
 * limit, the header fields sent, proxy setup, redirect policies, timeouts, cancellation, progress
 * and certificate trust. The `HttpTest` fixture registers routes on an `HttpsServer` in `SetUp`
 * and starts it, and `test_settings` trusts that server through the test authority's CA file.
 * `RawHttpServer` writes hand-made plain HTTP bytes for framing cases, which run with
 * `plain_http_settings` because `https_only` is turned off there. `outcome` folds a response into
 * one string, so each case table compares a single value.
 */
#include "common/http.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "support/https_server.hpp"

namespace tovrin::http {
namespace {

using namespace std::chrono_literals;
using test_support::HttpsServer;
using test_support::TestAuthority;

// The body limit for every `test_settings` request; `/sized/1001` and `/chunked/1001` sit one byte
// past it, and `/error-large` is five times it.
constexpr std::uint64_t LIMIT = 1000;

// Timeouts short enough that a stalled test fails fast, a fixed agent that `/agent` echoes back,
// and the test CA file so the local server's certificate is trusted; tests copy this and change
// single fields.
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
    // By `RedirectsFollowThePolicy`, `/hop/4` passes while the fifth redirect of `/hop/5` is
    // refused; that fits `requested` holding the first URL and every earlier hop, so on the nth
    // redirect its size is n, and 5 > 4 fails.
    return [hops](std::string_view target, const std::vector<std::string>& requested) -> Result<> {
        // The count is checked before the scheme, so a redirect that is both one too many and not
        // https reports "too many".
        if (requested.size() > hops)
            return fail("too many");
        if (!target.starts_with("https:"))
            return fail("not https");
        return {};
    };
}

// Fixture serving the routes below over TLS on a local port, one fresh server per test.
class HttpTest : public ::testing::Test {
  protected:
    void SetUp() override {
        auto& s = server_.server();
        s.Get("/ok", [](const auto&, auto& res) { res.set_content("hello", "text/plain"); });
        s.Get("/agent", [](const auto& req, auto& res) {
            res.set_content(req.get_header_value("User-Agent"), "text/plain");
        });
        // The names of the request's header fields, one a line, in the order they came.
        s.Get("/fields", [](const auto& req, auto& res) {
            std::string names;
            for (const auto& [name, value] : req.headers) {
                // The server's own notes of the connection, not fields of the request.
                if (name != "REMOTE_ADDR" && name != "REMOTE_PORT" && name != "LOCAL_ADDR" &&
                    name != "LOCAL_PORT") {
                    names += name + "\n";
                }
            }
            res.set_content(names, "text/plain");
        });
        s.Get("/missing", [](const auto&, auto& res) {
            res.status = 404;
            res.set_content("nothing here", "text/plain");
        });
        s.Get("/error-large", [](const auto&, auto& res) {
            res.status = 500;
            res.set_content(std::string(LIMIT * 5, 'e'), "text/plain");
        });
        // The number in the path sets the body size; `set_content` announces a Content-Length, so
        // the client can refuse 1001 bytes from the announcement alone.
        s.Get(R"(/sized/(\d+))", [](const auto& req, auto& res) {
            res.set_content(std::string(std::stoul(req.matches[1]), 's'), "text/plain");
        });
        s.Get(R"(/chunked/(\d+))", [](const auto& req, auto& res) {
            const std::size_t size = std::stoul(req.matches[1]);
            // No length is announced, so the client has to count: for 1001 the provider writes ten
            // pieces of 100 and one of 1 in a single call, then ends the stream.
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
            // Announces LIMIT + 1 = 1001 bytes, writes 10, then sleeps up to 300 × 10 ms = 3 s
            // unless `stop_` is set; returning false aborts the response, so a client that waited
            // for the body would take about 3 s.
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
                // The loop also ends once the sink is no longer writable, so a client that gives
                // up frees the server thread early.
                for (int i = 0; i < 300 && !stop_.load() && sink.is_writable(); ++i) {
                    std::this_thread::sleep_for(10ms);
                }
                return false;
            });
        });
        // `/hop/n` redirects n times, down through `/hop/0`, which answers "arrived".
        s.Get(R"(/hop/(\d+))", [](const auto& req, auto& res) {
            const int left = std::stoi(req.matches[1]);
            if (left == 0) {
                res.set_content("arrived", "text/plain");
            } else {
                res.set_redirect("/hop/" + std::to_string(left - 1), 302);
            }
        });
        // Redirects to plain http on the same port, which only speaks TLS; the tests look only at
        // the client's refusal.
        s.Get("/to-http", [this](const auto&, auto& res) {
            res.set_redirect("http://localhost:" + std::to_string(server_.port()) + "/ok", 301);
        });
        server_.start();
    }
    // Lets any stalling provider leave its sleep loop, so stopping the server does not wait out
    // the 3 s stall.
    void TearDown() override { stop_ = true; }

    // Declared before `server_`, so it outlives the server's threads while `server_` is destroyed.
    std::atomic<bool> stop_{false};
    HttpsServer server_;
};

TEST_F(HttpTest, AnswersByStatusAndSize) {
    struct Case {
        std::string path;
        // Cases with a `failure` expect no response at all, and their `status` is not read.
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

// `progressed` staying false shows that no body bytes were taken before the refusal, and the 2 s
// bound lies below the route's 3 s stall.
TEST_F(HttpTest, AnAnnouncedLengthBeyondTheLimitEndsTheRequestBeforeTheBody) {
    bool progressed = false;
    TransferCallbacks callbacks;
    callbacks.progress = [&](std::uint64_t, std::optional<std::uint64_t>) { progressed = true; };
    const auto start = std::chrono::steady_clock::now();
    auto response = get(server_.url("/announced"), test_settings(), callbacks);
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

// `library_headers` turns the client's own fields, here Accept, on or off; an empty user agent
// sends no User-Agent field at all, leaving only Host.
TEST_F(HttpTest, WithoutTheLibrarysHeadersOnlyHostAndASetUserAgentGo) {
    struct Case {
        bool library_headers;
        std::string user_agent;
        std::string fields;  // sorted
    };
    // `fields` is compared with the names as `/fields` returns them, in sorted order.
    const Case cases[] = {
        {true, "Tester/1.0", "Accept\nHost\nUser-Agent\n"},
        {false, "Tester/1.0", "Host\nUser-Agent\n"},
        {false, "", "Host\n"},
    };
    for (const Case& c : cases) {
        Settings settings = test_settings();
        settings.library_headers = c.library_headers;
        settings.user_agent = c.user_agent;
        auto response = get(server_.url("/fields"), settings);
        ASSERT_TRUE(response.has_value()) << response.error().detail;
        EXPECT_EQ(response->body, c.fields) << c.library_headers << " " << c.user_agent;
    }
}

// Only a proxy given as an http URL with a host lets `prepare` succeed; socks5, https, a bare
// host:port, a scheme alone and the empty string are all refused.
TEST(Http, AClientWhoseProxyIsNoHttpUrlCannotBeSetUp) {
    struct Case {
        std::string proxy;
        bool ready;
    };
    const Case cases[] = {
        {"http://127.0.0.1:8080", true},
        {"socks5://127.0.0.1:1080", false},
        {"https://127.0.0.1:8443", false},
        {"127.0.0.1:8080", false},
        {"http://", false},
        {"", false},
    };
    for (const Case& c : cases) {
        Settings settings = test_settings();
        // Fields in order: the proxy URL, the user name and the password.
        settings.proxy = Proxy{c.proxy, "tovrin", "pw"};
        EXPECT_EQ(prepare(settings).has_value(), c.ready) << c.proxy;
        if (!c.ready) {
            // Nothing is asked: port 1 on loopback has no server, and no request is made.
            auto response = get("https://127.0.0.1:1/", settings);
            ASSERT_FALSE(response.has_value()) << c.proxy;
            // The failure is `setup`, raised before any connection, so port 1 is never reached.
            EXPECT_EQ(response.error().failure, Failure::setup) << c.proxy;
        }
    }
    EXPECT_TRUE(prepare(test_settings()).has_value());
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
    // The limit leaves room for the TLS handshake and the head on a slow machine (under the
    // thread sanitizer, say); the stall itself lasts 3 s, so ending well before it shows the limit.
    Settings settings = test_settings();
    settings.total_timeout = 1200ms;
    const auto start = std::chrono::steady_clock::now();
    auto response = get(server_.url("/stall"), settings);
    ASSERT_FALSE(response.has_value());
    EXPECT_EQ(response.error().failure, Failure::body);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms);
}

// `cancelled` returns true from its fourth call on; ending within 1 s, while `/stall` holds the
// body for 3 s, shows the callback is polled during the transfer rather than only at its end.
TEST_F(HttpTest, CancelBreaksTheTransferOff) {
    std::atomic<int> asked{0};
    TransferCallbacks callbacks;
    callbacks.cancelled = [&] { return ++asked > 3; };
    const auto start = std::chrono::steady_clock::now();
    auto response = get(server_.url("/stall"), test_settings(), callbacks);
    ASSERT_FALSE(response.has_value());
    EXPECT_EQ(response.error().failure, Failure::cancelled);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

// With an announced length the last report is (1000, 1000); for a chunked body it is (1000,
// nullopt), since no total is known.
TEST_F(HttpTest, ProgressReportsHeldBytesAndAnnouncedLength) {
    std::vector<std::pair<std::uint64_t, std::optional<std::uint64_t>>> seen;
    TransferCallbacks callbacks;
    callbacks.progress = [&](std::uint64_t received, std::optional<std::uint64_t> total) {
        seen.emplace_back(received, total);
    };
    ASSERT_TRUE(get(server_.url("/sized/1000"), test_settings(), callbacks).has_value());
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().first, 1000u);
    EXPECT_EQ(seen.back().second, std::optional<std::uint64_t>(1000));

    seen.clear();
    ASSERT_TRUE(get(server_.url("/chunked/1000"), test_settings(), callbacks).has_value());
    EXPECT_EQ(seen.back().first, 1000u);
    EXPECT_EQ(seen.back().second, std::nullopt);
}

TEST_F(HttpTest, UntrustedCertificatesAndPlainHttpAreRequestFailures) {
    Settings settings = test_settings();
    // Without the extra CA file the test server's certificate has no trusted issuer.
    settings.extra_ca_file.reset();
    auto untrusted = get(server_.url("/ok"), settings);
    ASSERT_FALSE(untrusted.has_value());
    EXPECT_EQ(untrusted.error().failure, Failure::request);

    // A plain http URL to the TLS port also ends as a `request` failure.
    auto plain = get("http://localhost:" + std::to_string(server_.port()) + "/ok", test_settings());
    ASSERT_FALSE(plain.has_value());
    EXPECT_EQ(plain.error().failure, Failure::request);
}

// A plain HTTP server on a loopback port that answers each request with bytes of its own making,
// framing faults included. `answer` writes to the connection until it returns or the client
// goes away.
class RawHttpServer {
  public:
    using Writer = std::function<bool(std::string_view)>;  // false once the client has gone
    // Binds port 0 on loopback, so the kernel picks a free port, which `getsockname` reads back;
    // the thread starts last, once `port_` is set.
    explicit RawHttpServer(std::function<void(const Writer&)> answer) : answer_(std::move(answer)) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(listener_, 8), 0);
        socklen_t length = sizeof address;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    // Shutting the listener down makes the blocked `accept4` fail, so `serve` returns and the join
    // can finish before the descriptor is closed.
    ~RawHttpServer() {
        stop_ = true;
        ::shutdown(listener_, SHUT_RDWR);
        thread_.join();
        ::close(listener_);
    }

    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
    std::uint64_t sent() const { return sent_; }

  private:
    // Serves one connection at a time: it reads until the blank line ending the request head,
    // ignores what was asked, lets `answer_` write, then closes.
    void serve() {
        while (!stop_) {
            const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                return;
            }
            std::string request;
            char buffer[4096];
            while (request.find("\r\n\r\n") == std::string::npos) {
                const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
                // On EOF or error the answer is still written to whatever was read.
                if (n <= 0) {
                    break;
                }
                request.append(buffer, static_cast<std::size_t>(n));
            }
            // `send` may take only part of the bytes, so the loop resends the rest; MSG_NOSIGNAL
            // turns a vanished client into a failed send rather than SIGPIPE.
            answer_([&](std::string_view bytes) {
                while (!bytes.empty() && !stop_) {
                    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
                    if (n <= 0) {
                        return false;
                    }
                    // Counts only bytes the kernel accepted, so
                    // `EndlessTrailersEndTheTransferSoon` can bound how much the client drained.
                    sent_ += static_cast<std::uint64_t>(n);
                    bytes.remove_prefix(static_cast<std::size_t>(n));
                }
                return !stop_;
            });
            ::close(fd);
        }
    }

    std::function<void(const Writer&)> answer_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<std::uint64_t> sent_{0};
    std::thread thread_;
};

Settings plain_http_settings() {
    Settings settings = test_settings();
    settings.https_only = false;
    return settings;
}

// Sends `count` header lines of about 1 KiB each.
bool many_fields(const RawHttpServer::Writer& write, std::size_t count) {
    // Each line is "X-Filler-" plus up to three digits, ": ", 1000 filler bytes and CRLF, about
    // 1015 bytes.
    for (std::size_t i = 0; i < count; ++i) {
        if (!write("X-Filler-" + std::to_string(i) + ": " + std::string(1000, 'f') + "\r\n")) {
            return false;
        }
    }
    return true;
}

// "<status> <body> /<announced length>", or the kind of failure.
std::string outcome(const std::expected<Response, TransferError>& response) {
    // Success reads as "<status> <body> /<length>", e.g. "200 hello /5", with "-" when no length
    // was announced.
    if (!response) {
        switch (response.error().failure) {
            case Failure::setup:
                return "setup";
            case Failure::request:
                return "request";
            case Failure::body:
                return "body";
            case Failure::too_large:
                return "too large";
            case Failure::cancelled:
                return "cancelled";
        }
    }
    return std::to_string(response->status) + " " + response->body + " /" +
           (response->content_length ? std::to_string(*response->content_length) : "-");
}

// 240 lines pass and 300 fail while 1000 header lines alone fail, so one bound of roughly 240 to
// 300 KiB covers headers and trailers together; a fault in the headers is a `request` failure, one
// in the trailers a `body` failure, as they come after the answer began.
TEST(Http, HeaderAndTrailerBytesAreBoundedTogether) {
    struct Case {
        std::size_t header_lines;   // before the blank line, about 1 KiB each
        std::size_t trailer_lines;  // after the last chunk
        std::string outcome;
    };
    const Case cases[] = {
        {120, 120, "200 hello /-"},  // both within the bound
        {10, 1000, "body"},          // trailers beyond it
        {1000, 0, "request"},        // headers beyond it
        {150, 150, "body"},          // each within it, together beyond
    };
    for (const Case& c : cases) {
        // The && chain stops writing as soon as the client has gone.
        RawHttpServer server([&](const RawHttpServer::Writer& write) {
            (void)(write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n") &&
                   many_fields(write, c.header_lines) && write("\r\n5\r\nhello\r\n0\r\n") &&
                   many_fields(write, c.trailer_lines) && write("\r\n"));
        });
        EXPECT_EQ(outcome(get(server.url(), plain_http_settings())), c.outcome)
            << c.header_lines << " header lines, " << c.trailer_lines << " trailer lines";
    }
}

TEST(Http, EndlessTrailersEndTheTransferSoon) {
    RawHttpServer server([](const RawHttpServer::Writer& write) {
        if (!write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n")) {
            return;
        }
        // The loop has no body: it writes trailer lines until `write` returns false, once the
        // client drops or the server stops.
        for (std::size_t i = 0; write("X-More-" + std::to_string(i) + ": trailer\r\n"); ++i) {
        }
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(outcome(get(server.url(), plain_http_settings())), "body");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);  // not by the total timeout
    // Under 3 s and under 16 MiB sent shows the client cut the trailers off at its bound, not by
    // the 5 s total timeout.
    EXPECT_LT(server.sent(), std::uint64_t{16} * 1024 * 1024);
}

TEST(Http, AnAnnouncedLengthIsOneNumberWithin64Bits) {
    struct Case {
        std::string status_and_fields;
        std::string outcome;
    };
    // Repeated or comma-joined lengths count only when they all name the same number (5 and 005
    // do); differing values or trailing junk are refused; values of 2^64 − 1 and above are "too
    // large" since they exceed LIMIT, yet a 500 answer returns first with an empty body and no
    // length.
    const Case cases[] = {
        {"200 OK\r\nContent-Length: 5", "200 hello /5"},
        {"200 OK\r\nContent-Length: 5\r\nContent-Length: 005", "200 hello /5"},  // the same
        {"200 OK\r\nContent-Length: 5, 5", "200 hello /5"},
        {"200 OK\r\nContent-Length: 6\r\nContent-Length: 5", "request"},
        {"200 OK\r\nContent-Length: 5, 6", "request"},
        {"200 OK\r\nContent-Length: 5,", "request"},
        {"200 OK\r\nContent-Length: 5x", "request"},
        {"404 Not Found\r\nContent-Length: 6\r\nContent-Length: 5", "request"},
        {"200 OK\r\nContent-Length: 99999999999999999999999", "too large"},
        {"200 OK\r\nContent-Length: 18446744073709551616", "too large"},  // 2^64
        {"200 OK\r\nContent-Length: 18446744073709551615", "too large"},
        {"500 Oops\r\nContent-Length: 99999999999999999999999", "500  /-"},  // the status first
    };
    for (const Case& c : cases) {
        RawHttpServer server([&](const RawHttpServer::Writer& write) {
            (void)write("HTTP/1.1 " + c.status_and_fields + "\r\nConnection: close\r\n\r\nhello");
        });
        EXPECT_EQ(outcome(get(server.url(), plain_http_settings())), c.outcome)
            << c.status_and_fields;
    }
}

// The listener never accepts or reads, so the TCP connection completes in the backlog but no TLS
// handshake follows; the test expects the 300 ms connect timeout to end it as a `request` failure.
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

TEST(Http, ARequestWithAProxyGoesThroughItWhateverTheEnvironmentSays) {
    // A proxy that answers every absolute-form request itself.
    httplib::Server proxy;
    std::mutex seen_mutex;
    std::string target;
    std::string authorization;
    proxy.Get(".*", [&](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lock(seen_mutex);
        target = req.target;
        authorization = req.get_header_value("Proxy-Authorization");
        res.status = 204;
    });
    // The port is chosen on binding, and `listen_after_bind` blocks, so it runs on its own thread
    // until `stop`.
    const int port = proxy.bind_to_any_port("127.0.0.1");
    std::thread serving([&] { proxy.listen_after_bind(); });

    // The environment would send the request elsewhere, or not through a proxy at all.
    ::setenv("no_proxy", "*", 1);
    ::setenv("http_proxy", "http://127.0.0.1:1", 1);
    Settings settings;
    settings.connect_timeout = 2s;
    settings.total_timeout = 5s;
    settings.https_only = false;
    settings.proxy = Proxy{"http://127.0.0.1:" + std::to_string(port), "tovrin", "p:w"};
    // Port 1 on loopback has no server: only the proxy can answer.
    auto response = get("http://127.0.0.1:1/generate_204", settings);
    ::unsetenv("no_proxy");
    ::unsetenv("http_proxy");
    proxy.stop();
    serving.join();

    ASSERT_TRUE(response.has_value()) << response.error().detail;
    EXPECT_EQ(response->status, 204);
    // The handler wrote `target` and `authorization` on the server's thread, so they are read
    // under the same mutex.
    std::lock_guard lock(seen_mutex);
    // The absolute-form target shows the request reached the proxy rather than port 1.
    EXPECT_EQ(target, "http://127.0.0.1:1/generate_204");
    EXPECT_EQ(authorization, "Basic dG92cmluOnA6dw==");  // tovrin:p:w
}

}  // namespace
}  // namespace tovrin::http
