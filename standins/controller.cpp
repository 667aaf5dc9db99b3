// Stands in for the system controller script windows-vpn.ps1, run by the PowerShell stand-in.
//
//   serve RUNTIME OWNER   (run elevated by the client) writes windows-controller.ready with
//                         "OWNER CONTROLLER_PID", then takes every windows-controller.command,
//                         answers it with windows-controller.response.<id> (written whole, then
//                         renamed into place), and ends when the OWNER process has ended,
//                         stopping the tunnel first. The requests:
//       "start"   stops what runs, then starts xray.exe (beside this script) with
//                 windows-xray-bridge.json when that file is present and waits until it holds
//                 its port, then sing-box.exe with windows-vpn.json; keeps their ids in
//                 windows-vpn.pid and windows-xray-bridge.pid and puts the adapter marker in
//                 place. A core that refuses its configuration makes the reply "error" with the
//                 core's own text, and nothing stays running.
//       "stop"    ends the tunnel core, then the bridge: its own and the processes named in the
//                 two PID files (only processes started as sing-box.exe or xray.exe are
//                 signalled; an id that now names another process stands for a core that has
//                 gone), each within 5 s (asked to end, then ended at once). Each PID file is
//                 removed once its process has gone, then the marker. A PID file that cannot
//                 be read (a link, a FIFO, a directory) names nothing to end and is removed as
//                 a name, never followed; a directory that holds something is moved aside whole
//                 (standins::clear_name), so that its name is free and nothing in it is lost.
//       "status"  "connected" or "disconnected" by the rule below.
//   status RUNTIME        (run unelevated) exits 0 when the tunnel is up, 3 when it is down, 1
//                         with a message on the error stream when it cannot tell.
//
// Both status paths follow one rule: up while windows-vpn.pid names a running process; down
// without that file or when its process has ended; unknown when the file cannot be read or
// holds no process id (the served status then answers "error" with the same message).
//
// The runtime directory may hold anything at these names (a link, a FIFO, a directory, a huge
// file): the controller reads its files as regular files of at most 4 KiB without following a
// link or waiting, writes each under a temporary name that it makes anew before renaming it into
// place, and frees its PID files' names of whatever stands there when it stops.
//
// Adapter marker: the file `$SystemRoot/standin-network/TovrinVPN` stands for the TUN adapter
// "TovrinVPN" and its routes; the PowerShell stand-in's adapter check sees it.
//
// Control file (beside the invoked script), read again for every request:
//   "exit_before_ready": end with code 1 before writing the readiness record;
//   "never_ready": never write it (and take no request); "ready_delay_ms": wait before it;
//   "ignore_requests": leave every request where it is;
//   "replies": {"<command>": {"text": "...", "hex": "...", "none": true, "exit": true,
//               "delay_ms": N}} answers that command with the given bytes instead of doing it,
//               or not at all, or ends the controller instead, after an optional delay;
//   "status_exit", "status_stderr", "status_delay_ms": the unelevated status run.

#include <signal.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/numbers.hpp"
#include "common/text.hpp"
#include "platform/platform.hpp"
#include "standin.hpp"

namespace {

namespace fs = std::filesystem;
namespace platform = tovrin::platform;
namespace standins = tovrin::standins;
using tovrin::json::Value;

struct Runtime {
    fs::path dir;
    fs::path script_dir;
    fs::path file(std::string_view name) const { return dir / name; }
};

void remove_quietly(const fs::path& path) {
    std::error_code ignored;
    fs::remove(path, ignored);
}

// The one rule by which both status paths answer: the tunnel is up while windows-vpn.pid names a
// running process, down when there is no such file or the process it names has ended; a file
// that cannot be read or holds no process id leaves the state unknown.
struct TunnelState {
    enum class Kind { up, down, unknown } kind = Kind::down;
    std::string why;  // for unknown
};

TunnelState tunnel_state(const Runtime& runtime) {
    auto text =
        platform::read_regular_file(runtime.file("windows-vpn.pid"), standins::SMALL_FILE_LIMIT);
    if (!text) {
        if (text.error().kind == tovrin::ErrorKind::not_found) {
            return {};
        }
        return {TunnelState::Kind::unknown,
                "Не удалось прочитать windows-vpn.pid: " + text.error().message};
    }
    const auto pid = tovrin::parse_u32_decimal(tovrin::text::trim_white_space(*text));
    if (!pid) {
        return {TunnelState::Kind::unknown, "Некорректный windows-vpn.pid"};
    }
    return {platform::is_process_alive(*pid) ? TunnelState::Kind::up : TunnelState::Kind::down, {}};
}

// Whether a running process is one of the cores (by the file name it was started under), so
// that a PID file whose process has ended and whose id now names another process never gets
// that process ended.
bool is_core_process(std::uint32_t pid) {
    auto command_line = platform::read_file("/proc/" + std::to_string(pid) + "/cmdline");
    if (!command_line) {
        return false;
    }
    const std::string program = command_line->substr(0, command_line->find('\0'));
    const std::string name = fs::path(program).filename().string();
    return name == "sing-box.exe" || name == "xray.exe";
}

// Ends the cores with these ids, this controller's own or another's: asks them all to end, then
// ends at once those that have not after a while. Whatever they do, it takes at most 5 s, so
// that a whole stop (the tunnel, then the bridge) answers within the client's request deadline.
// Gives the ids that still run.
std::vector<std::uint32_t> end_cores(std::vector<std::uint32_t> pids) {
    for (const auto& [signal, polls] : {std::pair{SIGTERM, 300}, std::pair{SIGKILL, 200}}) {
        std::erase_if(pids, [](std::uint32_t pid) {
            return !platform::is_process_alive(pid) || !is_core_process(pid);
        });
        for (const std::uint32_t pid : pids) {
            ::kill(static_cast<pid_t>(pid), signal);
        }
        for (int waited = 0;
             waited < polls && std::ranges::any_of(pids, platform::is_process_alive); ++waited) {
            standins::sleep_ms(10);
        }
    }
    std::erase_if(pids, [](std::uint32_t pid) { return !platform::is_process_alive(pid); });
    return pids;
}

// The cores this controller runs.
class Tunnel {
  public:
    // The reply to "start".
    std::string start(const Runtime& runtime) {
        if (std::string problem = stop(runtime); !problem.empty()) {
            return "error\n" + problem + "\n";
        }
        const fs::path config = runtime.file("windows-vpn.json");
        const fs::path bridge_config = runtime.file("windows-xray-bridge.json");
        // The files themselves, never what a link in their place points to (the cores refuse
        // anything but a regular file too).
        std::error_code error;
        if (!fs::is_regular_file(fs::symlink_status(config, error))) {
            return "error\nНет конфигурации VPN: " + config.string() + "\n";
        }
        // The bridge first: the tunnel's outbound is its port, which it must hold before the
        // tunnel core may send anything there.
        if (fs::symlink_status(bridge_config, error).type() != fs::file_type::not_found) {
            auto started = start_core(runtime.script_dir / "xray.exe", bridge_config);
            if (!started) {
                (void)stop(runtime);
                return "error\n" + started.error().message + "\n";
            }
            bridge_ = std::move(*started);
        }
        auto started = start_core(runtime.script_dir / "sing-box.exe", config);
        if (!started) {
            (void)stop(runtime);
            return "error\n" + started.error().message + "\n";
        }
        vpn_ = std::move(*started);
        if (!standins::write_whole(runtime.file("windows-vpn.pid"),
                                   std::to_string(vpn_->id()) + "\n") ||
            (bridge_ && !standins::write_whole(runtime.file("windows-xray-bridge.pid"),
                                               std::to_string(bridge_->id()) + "\n"))) {
            (void)stop(runtime);
            return "error\nНе удалось записать PID-файл\n";
        }
        // The stand-in of the tunnel's network adapter, which the update's adapter check sees.
        if (const auto marker = standins::adapter_marker()) {
            fs::create_directories(marker->parent_path(), error);
            if (!standins::write_whole(*marker, std::to_string(vpn_->id()) + "\n")) {
                std::cerr << "controller stand-in: cannot write " << marker->string() << "\n";
            }
        }
        return "ok\n";
    }

    // Ends the tunnel core, then the bridge: this controller's own and the process its PID file
    // names. Then the PID file goes, whatever stands at its name (a file that cannot be read
    // names nothing to end), and last the adapter. Gives what went wrong, or nothing.
    std::string stop(const Runtime& runtime) {
        for (const auto& [name, core] : {std::pair{"windows-vpn.pid", &vpn_},
                                         std::pair{"windows-xray-bridge.pid", &bridge_}}) {
            const fs::path file = runtime.file(name);
            auto text = platform::read_regular_file(file, standins::SMALL_FILE_LIMIT);
            std::vector<std::uint32_t> pids;
            if (*core) {
                pids.push_back((*core)->id());
            }
            // A file that names no process stands for nothing running.
            if (const auto pid =
                    text ? tovrin::parse_u32_decimal(tovrin::text::trim_white_space(*text))
                         : std::nullopt) {
                pids.push_back(*pid);
            }
            const std::vector<std::uint32_t> running = end_cores(std::move(pids));
            if (*core) {
                if (std::ranges::find(running, (*core)->id()) == running.end()) {
                    (void)(*core)->wait();
                }
                core->reset();
            }
            if (!running.empty()) {
                return "Не удалось завершить процесс " + std::to_string(running.front());
            }
            if (text || text.error().kind != tovrin::ErrorKind::not_found) {
                if (auto cleared = standins::clear_name(file); !cleared) {
                    return std::string("Не удалось удалить ") + name + ": " +
                           cleared.error().message;
                }
            }
        }
        if (const auto marker = standins::adapter_marker()) {
            remove_quietly(*marker);
        }
        return {};
    }

  private:
    // Starts a core and waits until it says it runs; a core that ends first gives its error
    // output as the error.
    static tovrin::Result<platform::Process> start_core(const fs::path& program,
                                                        const fs::path& config) {
        platform::Command command;
        command.program = program;
        command.arguments = {"run", "-c", config.string()};
        command.output = platform::Stdio::pipe;
        command.error = platform::Stdio::pipe;
        command.no_window = true;
        auto core = platform::Process::start(command);
        if (!core) {
            return core;
        }
        std::string said;
        for (;;) {
            auto chunk = core->read_output();
            if (!chunk || chunk->empty()) {
                break;
            }
            said += *chunk;
            if (said.find("started\n") != std::string::npos) {
                return core;
            }
        }
        auto finished = core->finish();
        std::string why = finished ? std::string(tovrin::text::trim_white_space(finished->error))
                                   : finished.error().message;
        if (why.empty()) {
            why = program.filename().string() + " завершился с кодом " +
                  std::to_string(finished ? finished->exit_code : 0);
        }
        return tovrin::fail(why);
    }

    std::optional<platform::Process> vpn_;
    std::optional<platform::Process> bridge_;
};

std::optional<std::string> from_hex(std::string_view hex) {
    if (hex.size() % 2 != 0) {
        return std::nullopt;
    }
    std::string bytes;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        const auto digit = [](char c) -> int {
            return std::isxdigit(static_cast<unsigned char>(c))
                       ? (std::isdigit(static_cast<unsigned char>(c))
                              ? c - '0'
                              : (std::tolower(c) - 'a' + 10))
                       : -1;
        };
        const int high = digit(hex[i]);
        const int low = digit(hex[i + 1]);
        if (high < 0 || low < 0) {
            return std::nullopt;
        }
        bytes.push_back(static_cast<char>(high * 16 + low));
    }
    return bytes;
}

// A request id names a reply file: only digits and hyphens, so it cannot name another place.
bool is_request_id(std::string_view id) {
    return !id.empty() && id.find_first_not_of("0123456789-") == std::string_view::npos;
}

// Handles one request line; false when the controller is to end.
bool handle_request(const Runtime& runtime, const fs::path& invoked, Tunnel& tunnel,
                    std::string_view line) {
    if (!line.ends_with('\n') || line.find('\n') != line.size() - 1) {
        std::cerr << "controller stand-in: malformed request\n";
        return true;
    }
    line.remove_suffix(1);
    const auto space = line.find(' ');
    if (space == std::string_view::npos || !is_request_id(line.substr(0, space))) {
        std::cerr << "controller stand-in: malformed request\n";
        return true;
    }
    const std::string id(line.substr(0, space));
    const std::string command(line.substr(space + 1));

    const Value control = standins::control(invoked);
    Value reply_control = Value::object();
    if (const auto replies = control.find("replies");
        replies != control.end() && replies->is_object() && replies->contains(command) &&
        (*replies)[command].is_object()) {
        reply_control = (*replies)[command];
    }
    if (auto delay = standins::control_number(reply_control, "delay_ms")) {
        standins::sleep_ms(*delay);
    }
    if (standins::control_flag(reply_control, "exit")) {
        return false;
    }
    if (standins::control_flag(reply_control, "none")) {
        return true;
    }

    std::string reply;
    if (auto text = standins::control_text(reply_control, "text")) {
        reply = *text;
    } else if (auto hex = standins::control_text(reply_control, "hex")) {
        reply = from_hex(*hex).value_or("");
    } else if (command == "start") {
        reply = tunnel.start(runtime);
    } else if (command == "stop") {
        const std::string problem = tunnel.stop(runtime);
        reply = problem.empty() ? "ok\n" : "error\n" + problem + "\n";
    } else if (command == "status") {
        const TunnelState state = tunnel_state(runtime);
        reply = state.kind == TunnelState::Kind::up     ? "ok\nconnected\n"
                : state.kind == TunnelState::Kind::down ? "ok\ndisconnected\n"
                                                        : "error\n" + state.why + "\n";
    } else {
        reply = "error\nНеизвестная команда системного контроллера: " + command + "\n";
    }
    if (!standins::write_whole(runtime.file("windows-controller.response." + id), reply)) {
        std::cerr << "controller stand-in: cannot write the reply\n";
    }
    return true;
}

int serve(const Runtime& runtime, const fs::path& invoked, std::uint32_t owner) {
    const Value control = standins::control(invoked);
    if (standins::control_flag(control, "exit_before_ready")) {
        return 1;
    }
    if (auto delay = standins::control_number(control, "ready_delay_ms")) {
        standins::sleep_ms(*delay);
    }
    const bool never_ready = standins::control_flag(control, "never_ready");
    const std::string self = std::to_string(platform::current_process_id());
    const fs::path ready = runtime.file("windows-controller.ready");
    if (!never_ready && !standins::write_whole(ready, std::to_string(owner) + " " + self + "\n")) {
        std::cerr << "controller stand-in: cannot write the readiness record\n";
        return 1;
    }

    Tunnel tunnel;
    const fs::path request = runtime.file("windows-controller.command");
    const fs::path taken = runtime.file("windows-controller.command.taken." + self);
    bool serving = true;
    while (serving && platform::is_process_alive(owner)) {
        if (!never_ready &&
            !standins::control_flag(standins::control(invoked), "ignore_requests") &&
            platform::rename_replacing(request, taken)) {
            auto line = platform::read_regular_file(taken, standins::SMALL_FILE_LIMIT);
            remove_quietly(taken);
            if (line) {
                serving = handle_request(runtime, invoked, tunnel, *line);
            }
            continue;
        }
        standins::sleep_ms(5);
    }

    (void)tunnel.stop(runtime);
    // The readiness record goes with the controller, unless a newer controller wrote its own.
    if (auto record = platform::read_regular_file(ready, standins::SMALL_FILE_LIMIT);
        record && record->ends_with(" " + self + "\n")) {
        remove_quietly(ready);
    }
    return 0;
}

int status(const Runtime& runtime, const fs::path& invoked) {
    const Value control = standins::control(invoked);
    if (auto delay = standins::control_number(control, "status_delay_ms")) {
        standins::sleep_ms(*delay);
    }
    if (auto code = standins::control_number(control, "status_exit")) {
        std::cerr << standins::control_text(control, "status_stderr").value_or("");
        return static_cast<int>(*code);
    }
    const TunnelState state = tunnel_state(runtime);
    if (state.kind == TunnelState::Kind::unknown) {
        std::cerr << state.why << "\n";
        return 1;
    }
    return state.kind == TunnelState::Kind::up ? 0 : 3;
}

int run(int argc, char** argv) {
    const fs::path invoked = standins::invoked_path(argv[0]);
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 3 && args[0] == "serve") {
        const auto owner = tovrin::parse_u32_decimal(args[2]);
        if (!owner) {
            std::cerr << "controller stand-in: the owner is not a process id\n";
            return 2;
        }
        return serve(Runtime{args[1], invoked.parent_path()}, invoked, *owner);
    }
    if (args.size() == 2 && args[0] == "status") {
        return status(Runtime{args[1], invoked.parent_path()}, invoked);
    }
    std::cerr << "controller stand-in: unsupported command line\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    return tovrin::standins::run_catching("controller stand-in", run, argc, argv);
}
