// The check of one server with real probe processes and stand-in cores, against local
// connectivity endpoints: every final state, how long each takes, and that no probe process or
// core outlives the check.

#include "node_checks/check_node.hpp"

#include <stdlib.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <iostream>
#include <mutex>
#include <set>
#include <thread>

#include "net.hpp"
#include "node_checks/cancel_flag.hpp"
#include "node_checks/messages.hpp"
#include "node_checks/status_table.hpp"
#include "platform/network.hpp"
#include "platform/platform.hpp"
#include "probe_world.hpp"
#include "subscription/stored_subscription.hpp"
#include "subscription/subscription_body.hpp"
#include "support/fake_clock.hpp"
#include "support/https_server.hpp"
#include "support/processes.hpp"

namespace tovrin::node_checks {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_world::ProbeWorld;
using SteadyClock = std::chrono::steady_clock;

// This is the id of the single server every check in this file runs. `entry()` looks it up by this
// id in the shared status table.
constexpr std::string_view SERVER = "server-1";

// The probe processes this test process has running.
std::size_t running_probes() {
    // Only direct children of this process are counted. A core started by a probe is that probe's
    // child, so it is not counted here.
    std::size_t count = 0;
    for (const std::uint32_t child : testing_world::children_of(platform::current_process_id())) {
        count += testing_world::has_argument(child, "--tovrin-node-probe") ? 1 : 0;
    }
    return count;
}

// Reads the global status table and returns SERVER's entry. A missing entry is recorded as a
// failure, and a default entry is returned so the caller can go on.
NodeCheckEntry entry() {
    const NodeCheckState state = node_check_status();
    for (const NodeCheckEntry& item : state.results) {
        if (item.server_id == SERVER) {
            return item;
        }
    }
    ADD_FAILURE() << "no entry";
    return {};
}

// Holds what one check leaves behind: its final entry, its wall-clock time, and how many times the
// launcher was asked to start a probe process.
struct Checked {
    NodeCheckEntry entry;
    std::chrono::milliseconds took{0};
    int probes_started = 0;
};

// Checks one server from a fresh queued entry.
Checked check(const json::Value& outbound, NodeCheckContext context) {
    // The cancel flag is global. A flag left set by an earlier test would make check_node leave
    // the entry queued, as the last test shows.
    NODE_CHECKS_CANCELLED = false;
    const subscription::NodeCheckTarget target{std::string(SERVER), outbound};
    // Resets the table to a single queued entry for SERVER, so `entry()` afterwards reads this
    // check's result and not an earlier one.
    replace_node_checks(queued_node_checks({&target, 1}));
    std::atomic<int> started = 0;
    // Wraps whatever launcher the context already has. Tests that replace `start` still get their
    // attempts counted, and an attempt that fails still counts.
    auto start = context.launcher.start;
    context.launcher.start = [&started, start](const platform::Command& command) {
        ++started;
        return start(command);
    };
    // The timer covers check_node alone. Setting up the table and the launcher is not included in
    // `took`.
    const auto begun = SteadyClock::now();
    check_node(target, context);
    Checked checked;
    checked.took =
        std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - begun);
    checked.entry = entry();
    checked.probes_started = started;
    return checked;
}

// Pins the default timings. The cases below shorten or lengthen single fields and rely on these
// values as the base.
TEST(CheckNode, TheTimingsAreTheProductValues) {
    const NodeCheckTimings timings;
    EXPECT_EQ(timings.check_limit, 9s);
    EXPECT_EQ(timings.connect_attempt, 30ms);
    EXPECT_EQ(timings.port_wait_pause, 40ms);
    EXPECT_EQ(timings.port_wait_limit, 2s);
    EXPECT_EQ(timings.request_connect_timeout, 4s);
    EXPECT_EQ(timings.request_timeout, 6s);
}

// Each case runs in a fresh world. It checks the final state, that a latency exists only when
// reachable and lies between 1 ms and the whole check's time, the number of probe starts, an upper
// time bound, and that no probe outlives the check.
TEST(CheckNode, EveryOutcomeEndsInItsState) {
    test_support::HttpsServer https_server;
    https_server.server().Get(
        "/generate_204", [](const httplib::Request&, httplib::Response& r) { r.status = 204; });
    https_server.server().Get("/ok200", [](const httplib::Request&, httplib::Response& r) {
        r.set_content("fine", "text/plain");
    });
    https_server.start();
    const test_support::HttpsServer* https = &https_server;
    const testing_world::PlainEndpoints plain;

    struct Case {
        const char* what;
        std::function<json::Value(const ProbeWorld&)> outbound;
        std::function<void(const ProbeWorld&, NodeCheckContext&)> setup;
        CheckState state;
        bool starts_probe;
        std::chrono::milliseconds below;  // the whole check ends before this
    };
    const auto hysteria2 = [](const ProbeWorld& w) { return w.hysteria2(); };
    const auto none = [](const ProbeWorld&, NodeCheckContext&) {};
    const auto control = [](const char* json) {
        return [json](const ProbeWorld& w, NodeCheckContext&) {
            w.layout.control(w.sing_box(), json);
            w.layout.control(w.xray(), json);
        };
    };
    const std::vector<Case> cases{
        {"Hysteria2 through sing-box", hysteria2, none, CheckState::reachable, true, 9s},
        {"VLESS Reality through xray", [](const ProbeWorld& w) { return w.vless_reality(); }, none,
         CheckState::reachable, true, 9s},
        {"VLESS XHTTP through xray", [](const ProbeWorld& w) { return w.vless_xhttp(); }, none,
         CheckState::reachable, true, 9s},
        {"only the second endpoint answers 204", hysteria2,
         [&](const ProbeWorld& w, NodeCheckContext& c) {
             // The first endpoint answers 200, so `reachable` here shows that one 204 from either
             // endpoint is enough.
             c.endpoints = {plain.url("/ok200"), w.second->url()};
         },
         CheckState::reachable, true, 9s},
        {"an HTTPS endpoint through a tunnel", hysteria2,
         [&](const ProbeWorld&, NodeCheckContext& c) {
             // The HTTPS endpoint is served by the test server. Its authority's CA file is handed
             // to the check along with it.
             c.endpoints = {https->url("/generate_204"), plain.url("/redirect")};
             c.extra_ca_file = test_support::TestAuthority::get().ca_file();
         },
         CheckState::reachable, true, 9s},
        // The tunnel is made (its CONNECT answered 200), but the answer is 200, not 204.
        {"answers 200 and a redirect", hysteria2,
         [&](const ProbeWorld&, NodeCheckContext& c) {
             c.endpoints = {https->url("/ok200"), plain.url("/redirect")};
             c.extra_ca_file = test_support::TestAuthority::get().ca_file();
         },
         CheckState::no_response, true, 9s},
        {"a dead server",
         [](const ProbeWorld& w) {
             // The server is stopped only after its outbound has been built. The profile is valid,
             // but nothing answers behind it.
             json::Value outbound = w.hysteria2();
             w.vpn->stop();
             return outbound;
         },
         none, CheckState::no_response, true, 9s},
        {"a server that never answers", hysteria2,
         [&](const ProbeWorld& w, NodeCheckContext& c) {
             control(R"({"hang_after_connect":true})")(w, c);
             // The request timeout is cut to 1 s so the hanging requests give up well inside this
             // case's 8 s bound.
             c.timings.request_timeout = 1s;
         },
         CheckState::no_response, true, 8s},
        {"a core that exits at once", hysteria2, control(R"({"run_exit":1})"), CheckState::error,
         true, 9s},
        {"a profile the core refuses",
         [](const ProbeWorld& w) {
             json::Value outbound = w.hysteria2();
             // An extra field the case expects the core to refuse, so the failure comes from the
             // profile and not from the network.
             outbound["up_mbps"] = 100;
             return outbound;
         },
         none, CheckState::error, true, 9s},
        {"a core that never opens its port", hysteria2,
         [&](const ProbeWorld& w, NodeCheckContext& c) {
             control(R"({"never_listen":true})")(w, c);
             // The port wait is cut from the 2 s default, so the error arrives well before the
             // case's bound.
             c.timings.port_wait_limit = 500ms;
         },
         CheckState::error, true, 9s},
        {"a probe process that cannot be started", hysteria2,
         [](const ProbeWorld&, NodeCheckContext& c) {
             // The launcher fails outright. `starts_probe` is still true because the counter
             // records the attempt, not a running process.
             c.launcher.start = [](const platform::Command&) -> Result<platform::Process> {
                 return fail("no such program");
             };
         },
         CheckState::error, true, 2s},
        {"a server type no core checks",
         [](const ProbeWorld&) { return json::Value::parse(R"({"type":"socks"})"); }, none,
         CheckState::error, false, 2s},
        {"no core path", hysteria2,
         [](const ProbeWorld&, NodeCheckContext& c) {
             // Without a resource directory no core path is found, so no launch is even attempted
             // and zero starts are expected.
             c.resolve_resource = [](std::string_view) -> Result<fs::path> {
                 return fail("no resource directory");
             };
         },
         CheckState::error, false, 2s},
        {"still running at the check's limit", hysteria2,
         [&](const ProbeWorld& w, NodeCheckContext& c) {
             control(R"({"hang_after_connect":true})")(w, c);
             // The check limit is below the request timeout, so the whole-check limit is what ends
             // the hanging requests. The state is no_response, not error.
             c.timings.check_limit = 1500ms;
             c.timings.request_timeout = 30s;
         },
         CheckState::no_response, true, 6s},
    };
    for (const Case& c : cases) {
        // Each case gets a fresh world, because cases stop the server or write control files that
        // must not reach the next case.
        const ProbeWorld world;
        NodeCheckContext context = world.context();
        const json::Value outbound = c.outbound(world);
        c.setup(world, context);
        const Checked checked = check(outbound, context);
        std::cout << c.what << ": " << state_text(checked.entry.state) << " after "
                  << checked.took.count() << " ms";
        if (checked.entry.latency_ms) {
            std::cout << ", latency " << *checked.entry.latency_ms << " ms";
        }
        std::cout << "\n";
        // States are compared as text so a mismatch prints readable names.
        EXPECT_EQ(state_text(checked.entry.state), state_text(c.state)) << c.what;
        EXPECT_EQ(checked.entry.latency_ms.has_value(), c.state == CheckState::reachable) << c.what;
        if (checked.entry.latency_ms) {
            // Latency is at least 1 ms, as the fake-clock test below shows for zero elapsed time.
            // It can never exceed the whole check's time.
            EXPECT_GE(*checked.entry.latency_ms, 1u) << c.what;
            EXPECT_LE(*checked.entry.latency_ms, static_cast<std::uint64_t>(checked.took.count()))
                << c.what;
        }
        EXPECT_TRUE(checked.entry.checked_at.has_value()) << c.what;
        // A check that gets as far as launching starts exactly one probe process. A check stopped
        // before choosing a core starts none.
        EXPECT_EQ(checked.probes_started, c.starts_probe ? 1 : 0) << c.what;
        EXPECT_LT(checked.took, c.below) << c.what;
        // The probe process has ended before the check returns, and its core with it.
        EXPECT_EQ(probe_count(), 0u) << c.what;
        // Both `probe_count()` and the process tree must show no probe, so a probe process the
        // system still runs is caught even if the count says zero.
        EXPECT_EQ(running_probes(), 0u) << c.what;
    }
}

// Each kind of server as a subscription gives it: a share link read by the subscription reader,
// stored in the subscription file and listed for the checks from there.
TEST(CheckNode, ServersFromShareLinksAreReachable) {
    // One world serves all four links in turn.
    const ProbeWorld world;
    const std::string server = "127.0.0.1:" + std::to_string(world.vpn->port());
    const std::string id(testing_world::VLESS_ID);
    const std::string reality =
        "security=reality&sni=www.example.com&fp=chrome"
        "&pbk=k8mV0aM0wQ3dEJ1u2j3P4r5s6t7u8v9w0x1y2z3A4B8&sid=6ba85179";
    struct Case {
        const char* what;
        std::string link;
        std::string label;
    };
    const std::vector<Case> cases{
        {"VLESS Reality over TCP with the vision flow",
         "vless://" + id + "@" + server + "?type=tcp&flow=xtls-rprx-vision&" + reality + "#R",
         "VLESS Reality"},
        {"VLESS Reality over XHTTP",
         "vless://" + id + "@" + server + "?type=xhttp&path=%2Fx&mode=auto&" + reality + "#X",
         "VLESS XHTTP"},
        {"VLESS TLS over XHTTP",
         "vless://" + id + "@" + server +
             "?type=xhttp&security=tls&sni=cdn.example.net&alpn=h2,http/1.1#T",
         "VLESS XHTTP"},
        {"Hysteria2", "hysteria2://hy2%20secret%3Awith%40signs@" + server + "/?sni=hy.example#H",
         "Hysteria2"},
    };
    std::string body;
    for (const Case& c : cases) {
        // Links joined one per line make up the subscription body.
        body += c.link + "\n";
    }
    auto parsed = subscription::parse_subscription_body(body);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().message;
    ASSERT_EQ(parsed->servers.size(), cases.size());
    // Nothing may be skipped. Otherwise the indices below would no longer line up with `cases`.
    ASSERT_EQ(parsed->skipped, 0u);
    subscription::StoredSubscription record;
    record.subscription_url = "https://127.0.0.1/sub";
    record.servers = parsed->servers;
    record.selected_server_id = record.servers.front().id;
    const AppPaths paths = world.layout.paths();
    ASSERT_TRUE(subscription::save_subscription(paths, record).has_value());
    // Targets are read back from the saved file, so each check runs the outbound as stored, not as
    // first parsed.
    auto targets = subscription::node_check_targets(paths);
    ASSERT_TRUE(targets.has_value()) << targets.error().message;
    ASSERT_EQ(targets->size(), cases.size());

    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        // The label the reader gave each link. For example, the TLS XHTTP link is still labelled
        // "VLESS XHTTP".
        EXPECT_EQ(record.servers[i].protocol, c.label) << c.what;
        const std::size_t tunnels = world.vpn->tunnels_opened();
        const Checked checked = check((*targets)[i].outbound, world.context());
        EXPECT_EQ(state_text(checked.entry.state), "reachable") << c.what;
        // Each check opens two new tunnels, one per endpoint request, which shows both requests
        // went through the server.
        EXPECT_EQ(world.vpn->tunnels_opened(), tunnels + 2) << c.what;
    }
}

// Between the check letting its port go and its core binding it, another program may take the
// port. The wait for the port must not take that program's listener for the core: it would get
// the check's password and answer in the server's place.
TEST(CheckNode, AListenerAtThePortThatIsNotTheProbesOwnCoreIsNotTakenForIt) {
    const ProbeWorld world;
    world.layout.control(world.sing_box(), R"({"never_listen":true})");
    NodeCheckContext context = world.context();
    context.timings.port_wait_limit = 1500ms;
    context.timings.request_timeout = 1s;
    std::uint16_t port = 0;
    // Records the port the check picks for its core, so the launcher wrapper below can bind that
    // same port after the check lets it go.
    context.open_listener = [&port] {
        auto listener = platform::LoopbackListener::open();
        port = listener ? listener->port().value_or(0) : 0;
        return listener;
    };
    // Taken once the check has let the port go, just before its probe process starts; it
    // accepts connections (the system completes them) and never answers.
    std::optional<platform::LoopbackListener> other;
    auto start = context.launcher.start;
    context.launcher.start = [&](const platform::Command& command) {
        // This runs just before the real launch. If the bind fails, the race this test stands for
        // was not set up, so that is a failure too.
        auto taken = platform::LoopbackListener::open(port);
        EXPECT_TRUE(taken.has_value()) << port;
        if (taken) {
            other = std::move(*taken);
        }
        return start(command);
    };
    const Checked checked = check(world.hysteria2(), context);
    ASSERT_TRUE(other.has_value());
    // The result must be an error, with no endpoint hits. The check must not mistake the other
    // listener for its core, or send anything through it.
    EXPECT_EQ(state_text(checked.entry.state), "error");
    EXPECT_EQ(world.first->hits() + world.second->hits(), 0u);
    EXPECT_EQ(running_probes(), 0u);
}

// Each limit also holds from below: the check waits for at least the configured time before giving
// up.
TEST(CheckNode, TimeLimitsAreKeptFromBelowToo) {
    struct Case {
        const char* what;
        const char* control;
        // Designated initialisers leave every other timing at its default, so only the named limit
        // changes in each case.
        NodeCheckTimings timings;
        CheckState state;
        std::chrono::milliseconds at_least;
    };
    const std::vector<Case> cases{
        {"the port wait gives up after its limit",
         R"({"never_listen":true})",
         {.port_wait_limit = 700ms},
         CheckState::error,
         700ms},
        {"each request gives up after its limit",
         R"({"hang_after_connect":true})",
         {.request_timeout = 1200ms},
         CheckState::no_response,
         1200ms},
        {"the whole check gives up at its limit",
         R"({"hang_after_connect":true})",
         {.check_limit = 1500ms, .request_timeout = 30s},
         CheckState::no_response,
         1500ms},
    };
    for (const Case& c : cases) {
        const ProbeWorld world;
        world.layout.control(world.sing_box(), c.control);
        NodeCheckContext context = world.context();
        context.timings = c.timings;
        const Checked checked = check(world.hysteria2(), context);
        EXPECT_EQ(state_text(checked.entry.state), state_text(c.state)) << c.what;
        // Only a lower bound is checked here. Upper bounds are covered in
        // EveryOutcomeEndsInItsState.
        EXPECT_GE(checked.took, c.at_least) << c.what;
    }
}

TEST(CheckNode, TheRequestsAreGetsWithoutAUserAgentThatGoOnlyThroughTheProbeCore) {
    const ProbeWorld world;
    // Proxy settings of the environment that would take the requests elsewhere, or straight to
    // the endpoints.
    const std::uint16_t dead = [] {
        // The listener is dropped when this lambda returns, leaving a port number that the proxy
        // variables point at but nothing serves.
        auto listener = platform::LoopbackListener::open();
        return listener->port().value();
    }();
    const std::string elsewhere = "http://127.0.0.1:" + std::to_string(dead);
    for (const char* name :
         {"http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"}) {
        ::setenv(name, elsewhere.c_str(), 1);
    }
    ::setenv("NO_PROXY", "*", 1);
    ::setenv("no_proxy", "127.0.0.1,localhost", 1);
    const std::size_t tunnels = world.vpn->tunnels_opened();
    const Checked checked = check(world.hysteria2(), world.context());
    for (const char* name : {"http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy",
                             "NO_PROXY", "no_proxy"}) {
        ::unsetenv(name);
    }
    EXPECT_EQ(checked.entry.state, CheckState::reachable);
    // Both requests went through the core and the server.
    EXPECT_EQ(world.vpn->tunnels_opened(), tunnels + 2);
    EXPECT_EQ(world.first->hits(), 1u);
    EXPECT_EQ(world.second->hits(), 1u);
    // Both endpoints must have received a bare GET for the path with no User-Agent field.
    for (const std::string& request : {world.first->last_request(), world.second->last_request()}) {
        EXPECT_TRUE(request.starts_with("GET /generate_204 HTTP/1.1\r\n")) << request;
        EXPECT_EQ(request.find("User-Agent"), std::string::npos) << request;
    }
}

// The names of the header fields of a request, in the order they came.
std::vector<std::string> field_names(const std::string& head) {
    std::vector<std::string> names;
    std::size_t start = head.find("\r\n");
    while (start != std::string::npos) {
        start += 2;
        const std::size_t end = head.find("\r\n", start);
        const std::string line = head.substr(start, end - start);
        names.push_back(line.substr(0, line.find(':')));
        start = end;
    }
    return names;
}

// A proxy in the probe core's place that keeps the head of every request it is asked: it
// answers a request for a plain http URL with 204 itself, and carries a CONNECT tunnel to its
// loopback target.
class RecordingProxy {
  public:
    // Starts on port 0, so the system picks a free port. The handler holds its own copy of
    // `seen_`, so the records outlive whichever of the handler and this object goes first.
    RecordingProxy() {
        namespace net = standins::net;
        auto address = net::loopback_address("127.0.0.1", 0);
        auto server = net::Server::start(*address, [seen = seen_](net::Socket& client) {
            std::string buffer;
            // Reads up to the blank line ending the head, at most 64 KiB. `end` is the offset just
            // past "\r\n\r\n", which is why 4 is taken off below.
            auto end = client.receive_until(buffer, "\r\n\r\n", std::size_t{64} * 1024);
            if (!end) {
                return;
            }
            const std::string head = buffer.substr(0, *end - 4);
            {
                std::lock_guard lock(seen->mutex);
                seen->heads.push_back(head);
            }
            // Anything other than CONNECT is treated as a plain-URL request. It gets an empty 204
            // directly, and its connection is drained after sending stops.
            if (!head.starts_with("CONNECT ")) {
                (void)client.send_all(
                    "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
                client.shutdown_sending();
                net::drain(client);
                return;
            }
            // In "CONNECT host:port HTTP/1.1" the authority runs from offset 8 to the next space.
            // rfind(':') splits off the port: "localhost:8443" gives host "localhost" and port
            // 8443.
            const std::string authority = head.substr(8, head.find(' ', 8) - 8);
            const std::size_t colon = authority.rfind(':');
            auto target = net::loopback_address(
                authority.substr(0, colon),
                static_cast<std::uint16_t>(std::stoul(authority.substr(colon + 1))));
            // A target that is not a loopback address is refused, and the connection is simply
            // dropped.
            auto upstream = target ? net::connect_to(*target) : fail("not on loopback");
            // Bytes already read past the head belong to the tunnel. They are sent upstream before
            // the two sockets are relayed.
            if (!upstream || !client.send_all("HTTP/1.1 200 Connection established\r\n\r\n") ||
                !upstream->send_all(buffer.substr(*end))) {
                return;
            }
            net::relay(client, *upstream);
        });
        EXPECT_TRUE(server.has_value());
        server_ = std::move(server.value());
    }

    std::uint16_t port() const { return server_->port(); }
    std::vector<std::string> heads() const {
        std::lock_guard lock(seen_->mutex);
        return seen_->heads;
    }

  private:
    struct Seen {
        std::mutex mutex;
        std::vector<std::string> heads;
    };
    // Shared with the server's handler, which may record heads from the server's own threads. The
    // mutex guards the list.
    std::shared_ptr<Seen> seen_ = std::make_shared<Seen>();
    std::unique_ptr<standins::net::Server> server_;
};

// A check's requests carry nothing the HTTP library would add of its own accord (Accept, and
// Proxy-Connection to the proxy), and no User-Agent: the endpoint is sent Host alone, the core's
// proxy Host and the proxy's authorization alone.
TEST(CheckNode, TheRequestsCarryNoHeaderBeyondHostAndTheProxysAuthorization) {
    test_support::HttpsServer https;
    std::mutex mutex;
    std::vector<std::vector<std::string>> received;
    https.server().Get("/generate_204",
                       [&](const httplib::Request& request, httplib::Response& response) {
                           std::vector<std::string> names;
                           // The server's header list also carries connection notes, filtered out
                           // below. Only real request fields are kept.
                           for (const auto& [name, value] : request.headers) {
                               // The server's own notes of the connection, not fields of the
                               // request.
                               if (name != "REMOTE_ADDR" && name != "REMOTE_PORT" &&
                                   name != "LOCAL_ADDR" && name != "LOCAL_PORT") {
                                   names.push_back(name);
                               }
                           }
                           std::lock_guard lock(mutex);
                           received.push_back(names);
                           response.status = 204;
                       });
    https.start();
    const ProbeWorld world;
    NodeCheckContext context =
        world.context({https.url("/generate_204?first"), https.url("/generate_204?second")});
    context.extra_ca_file = test_support::TestAuthority::get().ca_file();

    // Through the probe core and the server: the requests inside the tunnels.
    const Checked checked = check(world.hysteria2(), context);
    EXPECT_EQ(checked.entry.state, CheckState::reachable);
    {
        std::lock_guard lock(mutex);
        ASSERT_EQ(received.size(), 2u);
        for (const auto& names : received) {
            EXPECT_EQ(names, std::vector<std::string>{"Host"});
        }
    }

    // What the core's proxy is asked, for a tunnel and for a plain http URL.
    const RecordingProxy proxy;
    // The check's client is aimed straight at the recording proxy with password "pw", so the proxy
    // sees exactly what the core would be asked.
    auto client = probe_client(proxy.port(), "pw", context);
    ASSERT_TRUE(client.has_value()) << client.error().message;
    // A cancel test that never fires.
    const auto never = [] { return false; };
    EXPECT_TRUE(probe_url(*client, https.url("/generate_204"), never, Clock::system()));
    EXPECT_TRUE(probe_url(*client, world.first->url(), never, Clock::system()));
    const auto heads = proxy.heads();
    ASSERT_EQ(heads.size(), 2u);
    // An HTTPS URL goes to the proxy as CONNECT to the endpoint's authority. A plain URL goes as
    // an absolute-form GET.
    EXPECT_TRUE(
        heads[0].starts_with("CONNECT localhost:" + std::to_string(https.port()) + " HTTP/1.1\r\n"))
        << heads[0];
    EXPECT_TRUE(heads[1].starts_with("GET " + world.first->url() + " HTTP/1.1\r\n")) << heads[1];
    for (const std::string& head : heads) {
        EXPECT_EQ(field_names(head), (std::vector<std::string>{"Host", "Proxy-Authorization"}))
            << head;
        // tovrin:pw
        EXPECT_NE(head.find("\r\nProxy-Authorization: Basic dG92cmluOnB3"), std::string::npos)
            << head;
    }
    {
        std::lock_guard lock(mutex);
        // The HTTPS request through RecordingProxy also reached the endpoint. That adds a third
        // record, again with Host alone.
        ASSERT_EQ(received.size(), 3u);
        EXPECT_EQ(received.back(), std::vector<std::string>{"Host"});
    }
}

// Each endpoint answers 204 only to a request that overlapped the other one.
TEST(CheckNode, TheTwoRequestsGoOutAtTheSameTime) {
    const ProbeWorld world;
    const testing_world::PlainEndpoints plain;
    const Checked checked =
        check(world.hysteria2(),
              world.context({plain.url("/together?first"), plain.url("/together?second")}));
    EXPECT_EQ(state_text(checked.entry.state), state_text(CheckState::reachable));
    EXPECT_EQ(plain.met(), 2u);
}

// A client that cannot be set up ends the check as an error once its probe process has been
// stopped, and no request goes out.
TEST(CheckNode, AClientThatCannotBeSetUpIsAnError) {
    const ProbeWorld world;
    NodeCheckContext context = world.context();
    std::optional<http::Settings> prepared;
    // Records the settings the check asks for and fails with a setup error, so no client ever
    // exists.
    context.prepare_client =
        [&prepared](const http::Settings& settings) -> std::expected<void, http::TransferError> {
        prepared = settings;
        return std::unexpected(http::TransferError{http::Failure::setup, "no client"});
    };
    const std::size_t tunnels = world.vpn->tunnels_opened();
    const Checked checked = check(world.hysteria2(), context);
    EXPECT_EQ(state_text(checked.entry.state), state_text(CheckState::error));
    EXPECT_TRUE(checked.entry.checked_at.has_value());
    EXPECT_EQ(checked.probes_started, 1);
    // Asked once the core listened at the check's port.
    ASSERT_TRUE(prepared.has_value());
    ASSERT_TRUE(prepared->proxy.has_value());
    // The proxy handed to the client is the core's local port on 127.0.0.1.
    EXPECT_TRUE(prepared->proxy->url.starts_with("http://127.0.0.1:")) << prepared->proxy->url;
    // No tunnel and no endpoint hit: the failure ended the check before any request went out.
    EXPECT_EQ(world.vpn->tunnels_opened(), tunnels);
    EXPECT_EQ(world.first->hits() + world.second->hits(), 0u);
    EXPECT_EQ(probe_count(), 0u);
    EXPECT_EQ(running_probes(), 0u);

    // Called directly with any port, the same failing prepare_client yields the PREPARE_FAILED
    // message.
    auto client = probe_client(1080, "pw", context);
    ASSERT_FALSE(client.has_value());
    EXPECT_EQ(client.error().message, messages::PREPARE_FAILED);
}

TEST(CheckNode, TheFasterAnswerIsTheLatencyAndLessThanAMillisecondCountsAsOne) {
    const ProbeWorld world;
    const testing_world::PlainEndpoints plain;
    // The slower endpoint is listed first and answers only a second after the faster one has: the
    // latency is the faster answer's, however long the machine takes to carry either.
    NodeCheckContext context = world.context({plain.url("/slow_204"), plain.url("/fast_204")});
    const Checked checked = check(world.hysteria2(), context);
    ASSERT_EQ(checked.entry.state, CheckState::reachable);
    // How long the slow endpoint actually held its answer.
    const std::chrono::milliseconds held = plain.slow_held();
    EXPECT_GE(held, testing_world::PlainEndpoints::SLOW_HOLD);
    // A latency below the hold shows it came from the fast answer, even though the slow endpoint
    // is listed first.
    EXPECT_LT(*checked.entry.latency_ms, static_cast<std::uint64_t>(held.count()));
    EXPECT_GE(checked.took, held);  // both answers were awaited

    // A clock that stands still while the requests run: no time passed, and 1 ms is reported.
    test_support::FakeClock clock;
    context = world.context();
    context.clock = &clock;
    // Only sleeps move it on, so the wait for the port counts its pauses alone.
    context.timings.check_limit = 10h;
    context.timings.port_wait_limit = 10h;
    const Checked instant = check(world.hysteria2(), context);
    ASSERT_EQ(instant.entry.state, CheckState::reachable);
    // Zero elapsed time is reported as 1 ms, the smallest latency a reachable entry has.
    EXPECT_EQ(instant.entry.latency_ms, 1u);
    // The check time comes from the clock in the context: the fake clock's system time, in
    // milliseconds since the epoch.
    EXPECT_EQ(instant.entry.checked_at,
              static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                             clock.system_now().time_since_epoch())
                                             .count()));
}

// Cancels once `ready` holds, and gives the time from the cancel to the entry's final state.
std::chrono::milliseconds cancel_when(const ProbeWorld& world, NodeCheckContext context,
                                      const std::function<bool()>& ready, Checked& checked) {
    // The check runs on its own thread so this thread can wait for `ready` and then set the global
    // cancel flag.
    std::thread checker([&] { checked = check(world.hysteria2(), context); });
    EXPECT_TRUE(test_support::eventually(ready, 30s));
    const auto cancelled_at = SteadyClock::now();
    NODE_CHECKS_CANCELLED = true;
    EXPECT_TRUE(test_support::eventually(
        [] {
            const CheckState state = entry().state;
            // Final means the entry has left both queued and checking, whatever state it went to.
            return state != CheckState::checking && state != CheckState::queued;
        },
        10s));
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - cancelled_at);
    // The entry left checking only once the probe process had ended.
    EXPECT_EQ(probe_count(), 0u);
    EXPECT_EQ(running_probes(), 0u);
    // Joined last, so `checked` is filled before it is read by the caller.
    checker.join();
    return took;
}

// Cancels once in each of two phases: requests in flight, and waiting for the port. It checks the
// cancelled state, that no latency or check time is stored, and the time to react.
TEST(CheckNode, ACancelEndsTheCheckWithinAboutFiftyMilliseconds) {
    struct Case {
        const char* what;
        const char* control;
    };
    const std::vector<Case> cases{
        {"while both requests are in flight", R"({"hang_after_connect":true})"},
        {"while it waits for the core's port", R"({"never_listen":true})"},
    };
    for (const Case& c : cases) {
        const ProbeWorld world;
        world.layout.control(world.sing_box(), c.control);
        NodeCheckContext context = world.context();
        // Every limit is long, so only the cancel can end the check within the bound.
        context.timings.request_timeout = 30s;
        context.timings.check_limit = 60s;
        context.timings.port_wait_limit = 30s;
        Checked checked;
        // In flight: the probe process runs its core, and a moment has passed for the requests
        // to be sent.
        std::optional<SteadyClock::time_point> core_seen;
        const auto took = cancel_when(
            world, context,
            [&] {
                for (const std::uint32_t probe :
                     testing_world::children_of(platform::current_process_id())) {
                    // A probe with a child of its own means its core is running. The first moment
                    // this is seen is kept.
                    if (!testing_world::children_of(probe).empty() && !core_seen) {
                        core_seen = SteadyClock::now();
                    }
                }
                // Ready once 300 ms have passed since the core was first seen, giving the requests
                // time to go out or the port wait time to begin.
                return core_seen && SteadyClock::now() - *core_seen > 300ms;
            },
            checked);
        std::cout << c.what << ": cancelled " << took.count() << " ms after the cancel\n";
        EXPECT_EQ(checked.entry.state, CheckState::cancelled) << c.what;
        EXPECT_FALSE(checked.entry.latency_ms.has_value()) << c.what;
        // A cancelled entry gets no check time, unlike every other final state.
        EXPECT_FALSE(checked.entry.checked_at.has_value()) << c.what;
        // About 50 ms and the stop of the probe process; a busy machine gets some room.
        EXPECT_LT(took, 1s) << c.what;
    }
}

// A cancel flag already set before the check starts leaves the entry queued and launches nothing.
TEST(CheckNode, ACancelSetBeforeTheCheckLeavesItQueued) {
    const ProbeWorld world;
    const subscription::NodeCheckTarget target{std::string(SERVER), world.hysteria2()};
    replace_node_checks(queued_node_checks({&target, 1}));
    NodeCheckContext context = world.context();
    int started = 0;
    context.launcher.start = [&](const platform::Command& command) {
        ++started;
        // Calls are counted with the platform launcher directly instead of the world's launcher;
        // any call at all would fail the test.
        return platform::Process::start(command);
    };
    NODE_CHECKS_CANCELLED = true;
    check_node(target, context);
    EXPECT_EQ(entry().state, CheckState::queued);
    EXPECT_EQ(started, 0);
}

}  // namespace
}  // namespace tovrin::node_checks
