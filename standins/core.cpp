// Stands in for the proxy cores. TOVRIN_CORE_ROLE says which one this build is. Every proxy it
// serves listens on loopback only, and carries traffic only to targets in 127.0.0.0/8 and ::1,
// through the test VPN server (test_vpn_server.hpp) or the XHTTP bridge.
//
// sing-box.exe  check -c FILE        exit 0 when FILE holds an acceptable TUN configuration
//                                    (windows-vpn.json), else 1 with the reason on the error
//                                    stream
//               run -c FILE          runs the TUN configuration. No TUN interface is made and no
//                                    route is touched: in the tunnel's place the core serves an
//                                    HTTP proxy (CONNECT and absolute-form requests, no
//                                    authorization) on 127.0.0.1 at a port the system chooses,
//                                    whose traffic goes to the proxy outbound "selected-app-vpn":
//                                    the VLESS or Hysteria2 server, or the XHTTP bridge's SOCKS5
//                                    proxy. Once it listens it writes the tunnel file (below),
//                                    then "started" and a line feed on standard output.
//               run -c stdin         reads a probe profile (a Hysteria2 server) to the end of
//                                    standard input and serves an HTTP proxy on 127.0.0.1 at the
//                                    profile's port, with Basic authorization by its user and
//                                    password (407 without them), whose traffic goes to the
//                                    profile's server.
// xray.exe      run -test -c FILE    exit 0 when FILE holds an acceptable bridge configuration
//                                    (windows-xray-bridge.json), else 1 with the reason
//               run -c FILE          runs the bridge: a SOCKS5 proxy with password authorization
//                                    on 127.0.0.1 at the bridge port, whose traffic goes to its
//                                    VLESS server; then "started" on standard output.
//               run -config stdin:   reads a probe profile (a VLESS server) to the end of standard
//                                    input and serves it as sing-box does its profile.
//
// A refused configuration ends a run at once with code 1 and the reason on the error stream.
// Targets outside loopback are refused (403 from the HTTP proxies, reply 2 from SOCKS5); a
// server that refuses or cannot be reached gives 502 (SOCKS5: reply 1). A run ends on SIGTERM
// or SIGINT, and when the process that started it ends.
//
// Tunnel file `<invoked path>.tunnel.json` (beside this program, e.g. sing-box.exe.tunnel.json):
// one line of JSON, {"pid":<core's process id>,"port":<the tunnel proxy's port>}, written whole
// in place of whatever stood at its name while the tunnel core runs, and removed when it ends
// normally if it is still its own. A reader checks that the pid is alive (a core that was killed
// leaves the file behind). The proxy is http://127.0.0.1:<port>.
//
// Control file `<invoked path>.fake.json`, read when the core starts:
//   "check_exit": N          the check (check -c / run -test -c) exits with N, whatever the file
//   "run_exit": N            every run ends at once with N, before reading its configuration
//   "never_listen": true     a run accepts its configuration and runs, but never opens its port
//                            (says "started" all the same)
//   "listen_after_ms": N     a run says "started" at once and opens its port N ms later
//   "hang_after_connect": true
//                            a run accepts connections on its port and never answers on them
//   "outlive_parent": true   a run does not end when the process that started it ends, as the
//                            real cores do not (by default it does)
//   "ignore_sigterm": true   a run takes no notice of SIGTERM, as a core that hangs would not:
//                            SIGINT or SIGKILL end it

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "core_config.hpp"
#include "net.hpp"
#include "platform/platform.hpp"
#include "proxies.hpp"
#include "standin.hpp"

namespace {

namespace fs = std::filesystem;
namespace standins = tovrin::standins;
using standins::CorePlan;

constexpr std::string_view ROLE = TOVRIN_CORE_ROLE;
constexpr std::size_t CONFIG_LIMIT = std::size_t{1024} * 1024;

enum class Source { tun_file, bridge_file, probe_stdin };

int refused(std::string_view problem) {
    std::cerr << ROLE << ": " << problem << "\n";
    return 1;
}

tovrin::Result<CorePlan> check_text(const std::string& text, Source source) {
    auto document = tovrin::json::parse_strict(text);
    if (!document) {
        return tovrin::fail("the configuration is not JSON: " + document.error().message);
    }
    switch (source) {
        case Source::tun_file:
            return standins::check_tun_config(document->value);
        case Source::bridge_file:
            return standins::check_bridge_config(document->value);
        case Source::probe_stdin:
            break;
    }
    return ROLE == "xray" ? standins::check_xray_probe(document->value)
                          : standins::check_sing_box_probe(document->value);
}

tovrin::Result<CorePlan> check_file(const std::string& path, Source source) {
    // The file lies in the runtime directory, where anything may stand at its name.
    auto text = tovrin::platform::read_regular_file(path, CONFIG_LIMIT);
    if (!text) {
        return tovrin::fail(path + ": " + text.error().message);
    }
    auto plan = check_text(*text, source);
    if (!plan) {
        return tovrin::fail(path + ": " + plan.error().message);
    }
    return plan;
}

tovrin::Result<std::string> read_standard_input() {
    std::string text;
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            return tovrin::fail("standard input cannot be read");
        }
        if (got == 0) {
            return text;
        }
        text.append(buffer, static_cast<std::size_t>(got));
        if (text.size() > CONFIG_LIMIT) {
            return tovrin::fail("the configuration is too large");
        }
    }
}

int check(const tovrin::json::Value& control, const std::string& path, Source source) {
    if (auto code = standins::control_number(control, "check_exit")) {
        return static_cast<int>(*code);
    }
    auto plan = check_file(path, source);
    return plan ? 0 : refused(plan.error().message);
}

standins::net::Server::Handler handler_for(const CorePlan& plan, bool hang) {
    if (hang) {
        return [](standins::net::Socket& client) { standins::net::drain(client); };
    }
    const auto outbound = plan.outbound;
    const auto account = plan.account;
    if (plan.inbound == CorePlan::Inbound::socks) {
        return [outbound, account](standins::net::Socket& client) {
            standins::serve_socks5(client, *account, outbound);
        };
    }
    return [outbound, account](standins::net::Socket& client) {
        standins::serve_http_proxy(client, account, outbound);
    };
}

// Removes the tunnel file when it is still this process's. What took its name since (another
// core's record, or anything at all: it is read as a small regular file, without following a
// link or waiting) is left where it is.
void remove_tunnel_file(const fs::path& file, const std::string& own) {
    auto content = tovrin::platform::read_regular_file(file, standins::SMALL_FILE_LIMIT);
    if (content && content->starts_with(own)) {
        std::error_code ignored;
        fs::remove(file, ignored);
    }
}

int run(const tovrin::json::Value& control, const fs::path& invoked, Source source,
        const std::string& path) {
    if (auto code = standins::control_number(control, "run_exit")) {
        return static_cast<int>(*code);
    }
    // A core never outlives the process that started it, however that process ended (also when
    // it ended before the core could ask to be told), unless its control file asks it to run on
    // as a core that knows nothing of its parent would.
    if (!standins::control_flag(control, "outlive_parent")) {
        const pid_t parent = ::getppid();
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (parent == 1 || ::getppid() != parent) {
            return 0;
        }
    }
    // Blocked before any thread starts, so that every thread inherits the mask and the main
    // thread alone takes the signal.
    sigset_t ending;
    ::sigemptyset(&ending);
    ::sigaddset(&ending, SIGTERM);
    ::sigaddset(&ending, SIGINT);
    ::sigprocmask(SIG_BLOCK, &ending, nullptr);
    tovrin::platform::ignore_broken_pipe_signal();

    tovrin::Result<CorePlan> plan = tovrin::fail("");
    if (source == Source::probe_stdin) {
        auto text = read_standard_input();
        plan = text ? check_text(*text, source)
                    : tovrin::Result<CorePlan>(std::unexpected(text.error()));
    } else {
        plan = check_file(path, source);
    }
    if (!plan) {
        return refused(plan.error().message);
    }

    std::unique_ptr<standins::net::Server> server;
    fs::path tunnel_file = invoked;
    tunnel_file += ".tunnel.json";
    const std::string own = "{\"pid\":" + std::to_string(tovrin::platform::current_process_id());
    const auto listen_after = standins::control_number(control, "listen_after_ms");
    if (listen_after) {
        std::cout << "started" << std::endl;
        standins::sleep_ms(*listen_after);
    }
    if (!standins::control_flag(control, "never_listen")) {
        const auto address = standins::net::loopback_address("127.0.0.1", plan->port);
        auto listening = standins::net::Server::start(
            *address, handler_for(*plan, standins::control_flag(control, "hang_after_connect")));
        if (!listening) {
            return refused(listening.error().message);
        }
        server = std::move(*listening);
        // Whatever stands at the tunnel file's name (the record of a core that was killed, or
        // anything else) gives way to this core's record.
        if (plan->inbound == CorePlan::Inbound::tunnel &&
            (!standins::clear_name(tunnel_file) ||
             !standins::write_whole(tunnel_file,
                                    own + ",\"port\":" + std::to_string(server->port()) + "}\n"))) {
            return refused("the tunnel file cannot be written: " + tunnel_file.string());
        }
    }
    if (!listen_after) {
        std::cout << "started" << std::endl;
    }

    // A core that hangs takes no notice of the request to end: only SIGINT or SIGKILL end it.
    sigset_t awaited = ending;
    if (standins::control_flag(control, "ignore_sigterm")) {
        ::sigdelset(&awaited, SIGTERM);
    }
    int signal = 0;
    ::sigwait(&awaited, &signal);
    if (plan->inbound == CorePlan::Inbound::tunnel) {
        remove_tunnel_file(tunnel_file, own);
    }
    // Connections may still be carried on other threads: end without destroying what they use.
    tovrin::platform::end_process(0);
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    const fs::path invoked = standins::invoked_path(argv[0]);
    const auto control = standins::control(invoked);
    const Source file_source = ROLE == "xray" ? Source::bridge_file : Source::tun_file;

    if (ROLE == "sing-box" && args.size() == 3 && args[0] == "check" && args[1] == "-c") {
        return check(control, args[2], Source::tun_file);
    }
    if (ROLE == "xray" && args.size() == 4 && args[0] == "run" && args[1] == "-test" &&
        args[2] == "-c") {
        return check(control, args[3], Source::bridge_file);
    }
    if (ROLE == "sing-box" && args == std::vector<std::string>{"run", "-c", "stdin"}) {
        return run(control, invoked, Source::probe_stdin, {});
    }
    if (ROLE == "xray" && args == std::vector<std::string>{"run", "-config", "stdin:"}) {
        return run(control, invoked, Source::probe_stdin, {});
    }
    if (args.size() == 3 && args[0] == "run" && args[1] == "-c") {
        return run(control, invoked, file_source, args[2]);
    }
    std::cerr << ROLE << " stand-in: unsupported command line\n";
    return 2;
}
