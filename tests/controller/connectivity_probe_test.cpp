// The connectivity probe against local endpoints, and the watchdog's cycles under a clock that
// moves on when it is slept on. Nothing here asks the public endpoints: every set of dependencies
// is given local ones.

#include "controller/windows/connectivity_probe.hpp"

#include <stdlib.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/json.hpp"
#include "controller/health_watchdog.hpp"
#include "platform/network.hpp"
#include "platform/platform.hpp"
#include "support/fake_clock.hpp"
#include "support/https_server.hpp"
#include "support/planted.hpp"
#include "support/processes.hpp"
#include "support/refusing_port.hpp"
#include "support/windows_layout.hpp"

namespace tovrin::controller {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::read_bytes;
using test_support::write_bytes;

// Message that run_connectivity_probe reports after the first and second failed probes in a row.
const std::string CHECKING = "Проверка соединения…";
// Message reported from the third failed probe in a row on, and at once by
// report_startup_degraded, whose health state is then {UNSTABLE, true, 3}.
const std::string UNSTABLE = "Связь нестабильна — VPN остаётся включён";

// What an endpoint does with a request.
enum class Answer { no_content, ok_with_body, redirect, server_error, hang, refused };

// Two local endpoints, "/first" and "/second", each answering as it is told; requests are noted
// with their arrival time and User-Agent.
class Endpoints {
  public:
    // One request as the server saw it. at is real steady_clock time, not the fake clock's, so it
    // can be compared with real request timeouts.
    struct Seen {
        std::string path;
        std::string user_agent;
        std::chrono::steady_clock::time_point at;
    };

    // Both paths share one handler. path points at a string literal, so capturing the pointer
    // stays valid for as long as the server runs.
    Endpoints() {
        for (const char* path : {"/first", "/second"}) {
            server_.Get(path, [this, path](const httplib::Request& req, httplib::Response& res) {
                // The answer is read when each request arrives, so set_endpoints can change what a
                // path does between probes without restarting the server.
                const Answer answer = std::string(path) == "/first" ? first.load() : second.load();
                {
                    // httplib runs handlers on its own threads while the test calls seen(), so
                    // seen_ is only touched under this lock.
                    std::lock_guard lock(mutex_);
                    // The request is noted before it is answered, so a hanging request is recorded
                    // with its arrival time even though its answer comes late.
                    seen_.push_back({path, req.get_header_value("User-Agent"),
                                     std::chrono::steady_clock::now()});
                }
                switch (answer) {
                    case Answer::no_content:
                        res.status = 204;
                        break;
                    case Answer::ok_with_body:
                        // The status stays at httplib's default 200, with a body. It counts as a
                        // failure, since only 204 passes.
                        res.set_content("hello", "text/plain");
                        break;
                    case Answer::redirect:
                        // Answers with a redirect to /redirected. redirect_hits then shows whether
                        // the client followed it.
                        res.set_redirect("/redirected");
                        break;
                    case Answer::server_error:
                        res.status = 500;
                        break;
                    case Answer::hang:
                        // Hangs for up to 200 × 10 ms = 2 s, well past the fixture's 700 ms
                        // request timeout. It stops early once the destructor sets stopping_, so
                        // teardown is not held for the full 2 s.
                        for (int i = 0; i < 200 && !stopping_; ++i) {
                            std::this_thread::sleep_for(10ms);
                        }
                        res.status = 204;
                        break;
                    // Not reached in practice: url() points a refused endpoint at the refusing
                    // port, so no request arrives here.
                    case Answer::refused:
                        break;
                }
            });
        }
        // Target of every redirect. It only counts hits, which the tests expect to stay at zero.
        server_.Get("/redirected", [this](const httplib::Request&, httplib::Response& res) {
            ++redirect_hits;
            res.status = 204;
        });
        // A free loopback port is chosen at run time, so tests running in parallel do not clash.
        port_ = server_.bind_to_any_port("127.0.0.1");
        // Built only after every route is registered and port_ is known.
        serving_.emplace(server_);
    }
    ~Endpoints() {
        // Set before stop() so any handler still in its hang loop leaves it instead of keeping
        // stop() waiting.
        stopping_ = true;
        serving_->stop();
    }

    std::string url(const char* path, Answer answer) const {
        // A refused endpoint gets the refusing port's URL. Its requests therefore never reach
        // server_ and never appear in seen().
        const int port = answer == Answer::refused ? refusing_.port() : port_;
        return "http://127.0.0.1:" + std::to_string(port) + path;
    }
    // Returns a copy taken under the lock, so callers can iterate over it while handlers keep
    // appending.
    std::vector<Seen> seen() const {
        std::lock_guard lock(mutex_);
        return seen_;
    }

    // Atomic because handler threads read these while the test thread writes them.
    std::atomic<Answer> first = Answer::no_content;
    std::atomic<Answer> second = Answer::no_content;
    std::atomic<int> redirect_hits = 0;

  private:
    httplib::Server server_;
    std::optional<test_support::ServingThread> serving_;
    int port_ = 0;
    // Refuses connections for the whole test: a port closed again could soon be another's.
    test_support::RefusingPort refusing_ = test_support::RefusingPort::open().value();
    std::atomic<bool> stopping_ = false;
    // mutable so the const seen() can still lock it.
    mutable std::mutex mutex_;
    std::vector<Seen> seen_;
};

class ConnectivityProbe : public ::testing::Test {
  protected:
    ConnectivityProbe() {
        // Cleared here and again in the destructor, so each test starts, and leaves, with the
        // process-wide health record empty; some tests compare HEALTH_STATE with HealthState{}.
        reset_health_state();
        // The endpoints are asked directly, as the system's route through the tunnel would.
        for (const char* name :
             {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
            ::unsetenv(name);
        }
        // The fake clock makes watchdog sleeps instant, but request timeouts still run in real
        // time. They are cut from the 4 s and 6 s defaults to 1 s and 700 ms to keep hanging cases
        // short.
        deps_.clock = &clock_;
        deps_.probe_timings.connect_timeout = 1s;
        deps_.probe_timings.request_timeout = 700ms;
        deps_.connectivity.plain_http = true;
        deps_.connectivity.tunnel_route = TunnelRoute::system;
        set_endpoints(Answer::no_content, Answer::no_content);
        // The pid file and the health log are both written into this directory.
        fs::create_directories(layout_.runtime_dir());
    }
    ~ConnectivityProbe() override { reset_health_state(); }

    void set_endpoints(Answer first, Answer second) {
        // The URLs are rebuilt along with the answers, because choosing refused changes the port
        // an endpoint's URL points at.
        endpoints_.first = first;
        endpoints_.second = second;
        deps_.connectivity.urls = {endpoints_.url("/first", first),
                                   endpoints_.url("/second", second)};
    }
    void tunnel_up() {
        // Writes this test process's own id as the tunnel's pid. Tests that skip this step see
        // cycles that only ask the status and send no request.
        write_bytes(layout_.runtime_dir() / "windows-vpn.pid",
                    std::to_string(platform::current_process_id()));
    }
    // The health log's lines, as (event, gstatic, cloudflare) texts.
    std::vector<std::string> events() const {
        // Turns each JSON line into its event name, plus T/F for the two results when present; for
        // example {"event":"probe","gstatic":true,"cloudflare":false} becomes "probe TF".
        std::vector<std::string> lines;
        const fs::path log = layout_.runtime_dir() / "health-events.jsonl";
        // No log yet means no events, not an error.
        if (!fs::exists(log)) {
            return lines;
        }
        std::string text = read_bytes(log);
        std::size_t start = 0;
        while (start < text.size()) {
            const std::size_t end = text.find('\n', start);
            const json::Value line = json::Value::parse(text.substr(start, end - start));
            std::string entry = line["event"].get<std::string>();
            if (line.contains("gstatic")) {
                entry += std::string(" ") + (line["gstatic"].get<bool>() ? "T" : "F") +
                         (line["cloudflare"].get<bool>() ? "T" : "F");
            }
            lines.push_back(entry);
            start = end + 1;
        }
        return lines;
    }

    test_support::WindowsLayout layout_;
    test_support::FakeClock clock_;
    Endpoints endpoints_;
    // Declared after layout_ because its initializer reads layout_.paths(), and members are built
    // in declaration order.
    ConnectionDependencies deps_{layout_.paths()};
};

TEST(ConnectivityTimings, DefaultsAreTheProductValues) {
    const timings::Connectivity timings;
    EXPECT_EQ(timings.connect_timeout, 4s);
    EXPECT_EQ(timings.request_timeout, 6s);
    EXPECT_EQ(timings.watchdog_interval, 20s);
    EXPECT_EQ(CONNECTIVITY_USER_AGENT, "TovrinVPN-Desktop/0.1 connectivity-check");
    EXPECT_EQ(WATCHDOG_THREAD_NAME, "tovrin-vpn-health");

    // A default dependency set yields the product client: timeouts equal to the timing defaults
    // above, the fixed User-Agent, no redirects, HTTPS only and no proxy.
    const http::Settings settings =
        connectivity_client_settings(ConnectionDependencies{AppPaths("x")});
    EXPECT_EQ(settings.connect_timeout, 4s);
    EXPECT_EQ(settings.total_timeout, 6s);
    EXPECT_EQ(settings.user_agent, "TovrinVPN-Desktop/0.1 connectivity-check");
    EXPECT_FALSE(settings.redirects);
    EXPECT_TRUE(settings.https_only);
    EXPECT_FALSE(settings.proxy);
}

TEST_F(ConnectivityProbe, AnEndpointPassesOnlyWithStatus204AndBothAreAlwaysAsked) {
    struct Case {
        Answer first;
        Answer second;
        bool gstatic;
        bool cloudflare;
    };
    // Only a 204 passes. A hang fails through the 700 ms timeout, and a redirect, a 200 with a
    // body, a 500 and a refused connection all fail. One endpoint's result never affects the
    // other's.
    const Case cases[] = {
        {Answer::no_content, Answer::no_content, true, true},
        {Answer::no_content, Answer::hang, true, false},
        {Answer::redirect, Answer::no_content, false, true},
        {Answer::ok_with_body, Answer::server_error, false, false},
        {Answer::refused, Answer::no_content, false, true},
        {Answer::hang, Answer::refused, false, false},
    };
    for (const Case& c : cases) {
        set_endpoints(c.first, c.second);
        // seen() accumulates across cases, so only requests after this index belong to the current
        // case.
        const std::size_t before = endpoints_.seen().size();
        auto results = probe_internet(deps_);
        ASSERT_TRUE(results.has_value()) << results.error().message;
        EXPECT_EQ(results->gstatic, c.gstatic);
        EXPECT_EQ(results->cloudflare, c.cloudflare);

        // One request per endpoint that listens, first then second, with the User-Agent.
        const auto seen = endpoints_.seen();
        std::vector<std::string> paths;
        for (std::size_t i = before; i < seen.size(); ++i) {
            paths.push_back(seen[i].path);
            EXPECT_EQ(seen[i].user_agent, "TovrinVPN-Desktop/0.1 connectivity-check");
        }
        std::vector<std::string> expected;
        // A refused endpoint never reaches the server, so it is dropped from the expected list
        // while the first-then-second order is kept.
        if (c.first != Answer::refused) {
            expected.push_back("/first");
        }
        if (c.second != Answer::refused) {
            expected.push_back("/second");
        }
        EXPECT_EQ(paths, expected);
    }
    // A redirect is an answer, not a way on.
    EXPECT_EQ(endpoints_.redirect_hits, 0);
}

TEST_F(ConnectivityProbe, TheSecondRequestWaitsForTheFirstToEnd) {
    // The first endpoint hangs for 2 s against a 700 ms timeout, so the second request can only
    // start once the first has timed out.
    set_endpoints(Answer::hang, Answer::no_content);
    const auto start = std::chrono::steady_clock::now();
    auto results = probe_internet(deps_);
    ASSERT_TRUE(results.has_value());
    const auto seen = endpoints_.seen();
    // Exactly two requests: the timed-out first request is not retried.
    ASSERT_EQ(seen.size(), 2u);
    // Asked only once the first had timed out. The first's time limit runs from its start, not
    // from its arrival, which a slow machine delays.
    EXPECT_EQ(seen[0].path, "/first");
    // The 50 ms of slack allows for timer granularity. Measuring from before the probe, rather
    // than from seen[0].at, avoids counting the first request's own delay in arriving.
    EXPECT_GE(seen[1].at - start, deps_.probe_timings.request_timeout - 50ms);
    EXPECT_TRUE(results->cloudflare);
}

TEST_F(ConnectivityProbe, TheStandInTunnelRouteNeedsARunningTunnelCore) {
    // With this route the probe must learn its proxy from the tunnel core's record file.
    deps_.connectivity.tunnel_route = TunnelRoute::standin_proxy;
    const fs::path file = layout_.windows_resources() / "sing-box.exe.tunnel.json";
    auto resources = resolve_windows_resources(deps_.paths);
    ASSERT_TRUE(resources.has_value());
    const std::string self = std::to_string(platform::current_process_id());
    struct Case {
        std::optional<std::string> content;
        std::optional<std::string> proxy;
    };
    // No file, invalid JSON, a pid that has ended, port 0, port 65536 and a quoted port all give
    // nullopt. Only a live pid with a numeric port in range gives a proxy URL, and a trailing
    // newline is accepted.
    const Case cases[] = {
        {std::nullopt, std::nullopt},
        {"not json", std::nullopt},
        {R"({"pid":)" + std::to_string(test_support::ended_process_id()) + R"(,"port":8080})",
         std::nullopt},
        {R"({"pid":)" + self + R"(,"port":0})", std::nullopt},
        {R"({"pid":)" + self + R"(,"port":65536})", std::nullopt},
        {R"({"pid":)" + self + R"(,"port":"8080"})", std::nullopt},
        {R"({"pid":)" + self +
             R"(,"port":8080})"
             "\n",
         "http://127.0.0.1:8080"},
    };
    for (const Case& c : cases) {
        // Removed each time so one case's file never carries over into the next.
        fs::remove(file);
        if (c.content) {
            write_bytes(file, *c.content);
        }
        EXPECT_EQ(standin_tunnel_proxy(*resources, *deps_.processes), c.proxy)
            << c.content.value_or("(no file)");
    }

    // What a running core never leaves there gives nothing, at once: a FIFO, an endless
    // device, a huge file, a link even to a good record, and a good record padded past any
    // record's size.
    using test_support::Planted;
    const std::string good = R"({"pid":)" + self + R"(,"port":8080})";
    // std::nullopt here selects the padded-record case rather than a planted file.
    const std::optional<Planted> planted[] = {Planted::fifo, Planted::link_to_device,
                                              Planted::oversized, std::nullopt};
    for (const auto& kind : planted) {
        SCOPED_TRACE(kind ? std::string(test_support::planted_name(*kind)) : "a padded record");
        fs::remove(file);
        test_support::Outside outside;
        if (kind) {
            test_support::plant(*kind, file, outside);
        } else {
            // Valid JSON followed by 8192 spaces. Expecting nullopt shows that a size limit
            // applies even to a record that would otherwise parse.
            write_bytes(file, good + std::string(8192, ' '));
        }
        // Reset so the 256 MiB (256 << 20) cap below measures only this read.
        test_support::reset_peak_memory();
        // Starts at a value the call never returns, so a call that never finished cannot pass as a
        // nullopt.
        std::optional<std::string> proxy = "(not asked)";
        // took is empty if the call has not returned within 1 s.
        const auto took = test_support::run_bounded(
            [&] { proxy = standin_tunnel_proxy(*resources, *deps_.processes); }, 1s, file);
        EXPECT_TRUE(took.has_value()) << "it waited";
        EXPECT_EQ(proxy, std::nullopt);
        EXPECT_LT(test_support::peak_memory_bytes(), std::uint64_t{256} << 20);
    }
    {
        // A symlink to a valid record in another directory must still be rejected.
        test_support::TempDir elsewhere;
        write_bytes(elsewhere / "record.json", good);
        fs::remove(file);
        fs::create_symlink(elsewhere / "record.json", file);
        EXPECT_EQ(standin_tunnel_proxy(*resources, *deps_.processes), std::nullopt) << "a link";
    }

    // Without a tunnel core nothing goes out, and the probe fails.
    fs::remove(file);
    // With no record the probe returns results rather than an error: both are false and no request
    // is sent.
    const std::size_t before = endpoints_.seen().size();
    auto results = probe_internet(deps_);
    ASSERT_TRUE(results.has_value());
    EXPECT_FALSE(results->gstatic || results->cloudflare);
    EXPECT_EQ(endpoints_.seen().size(), before);
}

TEST_F(ConnectivityProbe, WhileDisconnectedACycleOnlyAsksTheStatus) {
    // Counts status runs while still running the real command.
    struct CountingRunner : ProcessRunner {
        Result<platform::Finished> run_to_end(const platform::Command& command) override {
            ++runs;
            return ProcessRunner::run_to_end(command);
        }
        std::atomic<int> runs = 0;
    } runner;
    deps_.processes = &runner;
    // Without tunnel_up, each cycle runs exactly one status command and sleeps 20 s, the default
    // watchdog interval. No request goes out and nothing is logged.
    for (int cycle = 1; cycle <= 3; ++cycle) {
        run_watchdog_cycle(deps_);
        EXPECT_EQ(runner.runs, cycle);
        EXPECT_EQ(clock_.slept(), cycle * 20s);
    }
    EXPECT_TRUE(endpoints_.seen().empty());
    EXPECT_TRUE(events().empty());
}

TEST_F(ConnectivityProbe, TheWatchdogSleepsBeforeEveryProbe) {
    // A clock that ends the watchdog at its fourth sleep.
    struct Ended {};
    // sleeps() == 3 means three sleeps have already finished, so the fourth throws. That is the
    // only way out of the watchdog's endless loop.
    struct EndingClock : test_support::FakeClock {
        void sleep(std::chrono::nanoseconds duration) const override {
            if (sleeps() == 3) {
                throw Ended{};
            }
            FakeClock::sleep(duration);
        }
    } clock;
    // Each status query, the first step of a probe, takes 5 s; the time of each is noted.
    struct SlowStatus : ProcessRunner {
        explicit SlowStatus(test_support::FakeClock& c) : clock(c) {}
        Result<platform::Finished> run_to_end(const platform::Command& command) override {
            asked_at.push_back(clock.now());
            // Advancing the fake clock by 5 s per query makes the gap between sleeps visible in
            // the query times.
            clock.advance(5s);
            return ProcessRunner::run_to_end(command);
        }
        test_support::FakeClock& clock;
        std::vector<std::chrono::steady_clock::time_point> asked_at;
    } runner(clock);
    deps_.clock = &clock;
    deps_.processes = &runner;
    const auto start = clock.now();
    EXPECT_THROW(run_health_watchdog(deps_), Ended);
    // None at the start; each one 20 s after the previous one ended.
    std::vector<std::chrono::nanoseconds> after_start;
    for (const auto at : runner.asked_at) {
        after_start.push_back(at - start);
    }
    // Trace: sleep 20 s → query at 20 s, ends at 25 s; sleep → 45 s, ends at 50 s; sleep → 70 s;
    // the fourth sleep throws. So each interval runs from the end of the previous probe.
    EXPECT_EQ(after_start, (std::vector<std::chrono::nanoseconds>{20s, 45s, 70s}));
    EXPECT_TRUE(endpoints_.seen().empty());
}

TEST_F(ConnectivityProbe, FailedProbesDegradeTheConnectionAndAPassRecoversIt) {
    tunnel_up();
    // Both endpoints fail every time. The first two failures log probe-failed and report CHECKING;
    // the third logs connection-degraded and reports UNSTABLE; the fourth only logs the probe.
    set_endpoints(Answer::server_error, Answer::refused);
    std::vector<std::string> messages;
    for (int cycle = 0; cycle < 4; ++cycle) {
        auto status = run_connectivity_probe(deps_);
        ASSERT_TRUE(status.has_value()) << status.error().message;
        messages.push_back(status->message);
    }
    EXPECT_EQ(messages, (std::vector<std::string>{CHECKING, CHECKING, UNSTABLE, UNSTABLE}));

    // One endpoint passing is enough: the TF result reconnects and logs recovered.
    set_endpoints(Answer::no_content, Answer::hang);
    auto status = run_connectivity_probe(deps_);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, (VpnStatus{true, "Подключено"}));

    EXPECT_EQ(events(),
              (std::vector<std::string>{"probe FF", "probe-failed FF", "probe FF",
                                        "probe-failed FF", "probe FF", "connection-degraded FF",
                                        "probe FF", "probe TF", "recovered TF"}));
}

TEST_F(ConnectivityProbe, APassAfterAFailureClearsTheMessageSilently) {
    tunnel_up();
    set_endpoints(Answer::server_error, Answer::server_error);
    // One failure only, so the connection never reached degraded.
    ASSERT_TRUE(run_connectivity_probe(deps_).has_value());
    set_endpoints(Answer::refused, Answer::no_content);
    auto status = run_connectivity_probe(deps_);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->message, "Подключено");
    // A pass that follows fewer than three failures logs no recovered event, and the message goes
    // straight back to connected.
    EXPECT_EQ(events(), (std::vector<std::string>{"probe FF", "probe-failed FF", "probe FT"}));
}

TEST_F(ConnectivityProbe, AStatusErrorLogsWatchdogErrorAndTheNextCycleGoesOn) {
    tunnel_up();
    // The controller script is made to exit 1 with an error text. The cycle logs only
    // watchdog-error, without that text.
    layout_.control(layout_.controller_script(),
                    R"({"status_exit": 1, "status_stderr": "нет ответа"})");
    run_watchdog_cycle(deps_);
    EXPECT_EQ(events(), (std::vector<std::string>{"watchdog-error"}));
    const std::string log = read_bytes(layout_.runtime_dir() / "health-events.jsonl");
    EXPECT_EQ(log.find("нет ответа"), std::string::npos);  // the error's text is not logged

    // With the script answering normally again, the next cycle probes as usual. The two cycles
    // slept 20 s each.
    layout_.control(layout_.controller_script(), "{}");
    run_watchdog_cycle(deps_);
    EXPECT_EQ(events(), (std::vector<std::string>{"watchdog-error", "probe TT"}));
    EXPECT_EQ(clock_.slept(), 40s);
}

TEST_F(ConnectivityProbe, AProbeThatCannotBeRunIsAFailedProbe) {
    // A thread starter that always fails, as when the system has no thread to give.
    const ThreadStarter no_thread = [](std::move_only_function<void()>) -> Result<> {
        return fail("Resource temporarily unavailable");
    };
    struct Case {
        const char* runner;
        BlockingRunner run;
    };
    // A task that is dropped, a thread that cannot start, and a pool that throws must each end the
    // cycle with watchdog-error rather than leave it waiting.
    const Case cases[] = {
        {"a pool that drops the task", [](const std::function<void()>&) {}},
        {"a thread of its own that cannot be started",
         [no_thread](std::function<void()> task) {
             run_on_thread_from(no_thread, std::move(task));
         }},
        {"a pool that refuses it", [](const std::function<void()>&) { throw std::bad_alloc(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.runner);
        // Removed so events() shows only this case's lines.
        fs::remove(layout_.runtime_dir() / "health-events.jsonl");
        deps_.run_blocking = c.run;
        // On a thread of the test's, so that a cycle that waits for ever is reported.
        auto finished = std::make_shared<std::promise<void>>();
        auto done = finished->get_future();
        ASSERT_TRUE(platform::start_detached_thread([deps = deps_, finished] {
            run_watchdog_cycle(deps);
            finished->set_value();
        }));
        // A cycle that has not finished within 10 s is reported instead of hanging the test.
        ASSERT_EQ(done.wait_for(10s), std::future_status::ready) << "the watchdog waits";
        EXPECT_EQ(events(), (std::vector<std::string>{"watchdog-error"}));
    }
}

TEST_F(ConnectivityProbe, AClientThatCannotBeSetUpFailsTheProbeAndNothingGoesOut) {
    tunnel_up();
    std::vector<http::Settings> prepared;
    // Records the settings it is given, then fails the client setup.
    deps_.prepare_client =
        [&prepared](const http::Settings& settings) -> std::expected<void, http::TransferError> {
        prepared.push_back(settings);
        return std::unexpected(http::TransferError{http::Failure::setup, "no client"});
    };
    auto results = probe_internet(deps_);
    ASSERT_FALSE(results.has_value());
    EXPECT_EQ(results.error().message, "Не удалось подготовить проверку соединения");
    // The client was prepared with the connectivity User-Agent before the failure.
    ASSERT_FALSE(prepared.empty());
    EXPECT_EQ(prepared.front().user_agent, "TovrinVPN-Desktop/0.1 connectivity-check");
    EXPECT_FALSE(check_internet_through_vpn(deps_).has_value());

    // The watchdog only notes that its probe failed; the health record stays as it was.
    run_watchdog_cycle(deps_);
    EXPECT_EQ(events(), (std::vector<std::string>{"watchdog-error"}));
    // A probe that could not run leaves the health record untouched and sends no request.
    EXPECT_EQ(HEALTH_STATE.get(), HealthState{});
    EXPECT_TRUE(endpoints_.seen().empty());
}

TEST_F(ConnectivityProbe, AStartUpDegradationIsReportedAtOnceAndRecoveredByOnePass) {
    tunnel_up();
    // Goes straight to UNSTABLE with the failure count already at 3, so one passing probe is
    // enough to log recovered.
    auto status = report_startup_degraded(deps_);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, (VpnStatus{true, UNSTABLE}));
    EXPECT_EQ(HEALTH_STATE.get(), (HealthState{UNSTABLE, true, 3}));
    ASSERT_TRUE(run_connectivity_probe(deps_).has_value());
    EXPECT_EQ(events(), (std::vector<std::string>{"startup-degraded", "probe TT", "recovered TT"}));
}

TEST_F(ConnectivityProbe, TheWatchdogRunsOnAThreadOfItsOwnNamedAfterIt) {
    // A clock whose sleep never ends keeps the thread in its first cycle, where it stays.
    struct StoppedClock : Clock {
        // Never returns, so the watchdog thread stays in its first sleep for the rest of the
        // process.
        void sleep(std::chrono::nanoseconds) const override {
            for (;;) {
                std::this_thread::sleep_for(1h);
            }
        }
    };
    // Deliberately never freed, because the detached watchdog thread keeps using it after the test
    // ends.
    static const StoppedClock* stopped = new StoppedClock;  // the thread outlives the test
    ConnectionDependencies deps = deps_;
    deps.clock = stopped;
    spawn_health_watchdog(deps);
    const auto has_watchdog_thread = [] {
        // Each entry under /proc/self/task is one thread of this process; its comm file holds the
        // thread's name.
        for (const auto& task : fs::directory_iterator("/proc/self/task")) {
            auto name = platform::read_file(task.path() / "comm");
            // Linux keeps the first 15 bytes of a thread's name.
            if (name && *name == "tovrin-vpn-heal\n") {
                return true;
            }
        }
        return false;
    };
    // Polled, because the spawned thread may not have named itself yet when spawn_health_watchdog
    // returns.
    EXPECT_TRUE(test_support::eventually(has_watchdog_thread));
}

}  // namespace
}  // namespace tovrin::controller
