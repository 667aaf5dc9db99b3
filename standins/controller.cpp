// Stands in for the system controller script windows-vpn.ps1, run by the PowerShell stand-in.
//
//   serve RUNTIME OWNER   (run elevated by the client) writes windows-controller.ready with
//                         "OWNER CONTROLLER_PID", then takes every windows-controller.command,
//                         answers it with windows-controller.response.<id> (written whole, then
//                         renamed into place), and ends when the OWNER process has ended. The
//                         requests: "start" starts sing-box.exe (beside this script) with
//                         windows-vpn.json and, when windows-xray-bridge.json is present,
//                         xray.exe with it, and keeps their ids in windows-vpn.pid and
//                         windows-xray-bridge.pid; "stop" ends both cores and removes the PID
//                         files; "status" answers "connected" while its sing-box core runs.
//   status RUNTIME        (run unelevated) exits 0 when windows-vpn.pid names a running
//                         process, 3 when it does not, 1 with a message when it cannot tell.
//
// Control file (beside the invoked script), read again for every request:
//   "exit_before_ready": end with code 1 before writing the readiness record;
//   "never_ready": never write it (and take no request); "ready_delay_ms": wait before it;
//   "ignore_requests": leave every request where it is;
//   "replies": {"<command>": {"text": "...", "hex": "...", "none": true, "exit": true,
//               "delay_ms": N}} answers that command with the given bytes instead of doing it,
//               or not at all, or ends the controller instead, after an optional delay;
//   "status_exit", "status_stderr", "status_delay_ms": the unelevated status run.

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

// The cores this controller runs.
class Tunnel {
  public:
    std::string start(const Runtime& runtime) {
        stop(runtime);
        const fs::path config = runtime.file("windows-vpn.json");
        const fs::path bridge_config = runtime.file("windows-xray-bridge.json");
        std::error_code error;
        if (!fs::is_regular_file(config, error)) {
            return "error\nНет конфигурации VPN: " + config.string() + "\n";
        }
        if (fs::exists(bridge_config, error)) {
            auto started = start_core(runtime.script_dir / "xray.exe", bridge_config);
            if (!started) {
                return "error\nНе удалось запустить XHTTP: " + started.error().message + "\n";
            }
            bridge_ = std::move(*started);
        }
        auto started = start_core(runtime.script_dir / "sing-box.exe", config);
        if (!started) {
            stop(runtime);
            return "error\nНе удалось запустить VPN: " + started.error().message + "\n";
        }
        vpn_ = std::move(*started);
        if (!standins::write_whole(runtime.file("windows-vpn.pid"),
                                   std::to_string(vpn_->id()) + "\n") ||
            (bridge_ && !standins::write_whole(runtime.file("windows-xray-bridge.pid"),
                                               std::to_string(bridge_->id()) + "\n"))) {
            stop(runtime);
            return "error\nНе удалось записать PID-файл\n";
        }
        return "ok\n";
    }

    void stop(const Runtime& runtime) {
        for (auto* core : {&vpn_, &bridge_}) {
            if (*core) {
                (void)(*core)->terminate();
                (void)(*core)->wait();
                core->reset();
            }
        }
        remove_quietly(runtime.file("windows-vpn.pid"));
        remove_quietly(runtime.file("windows-xray-bridge.pid"));
    }

    bool connected() { return vpn_ && vpn_->poll() == platform::Process::State::running; }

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
            why = "код " + std::to_string(finished ? finished->exit_code : 0);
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
        tunnel.stop(runtime);
        reply = "ok\n";
    } else if (command == "status") {
        reply = tunnel.connected() ? "ok\nconnected\n" : "ok\ndisconnected\n";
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
            auto line = platform::read_file(taken);
            remove_quietly(taken);
            if (line) {
                serving = handle_request(runtime, invoked, tunnel, *line);
            }
            continue;
        }
        standins::sleep_ms(5);
    }

    tunnel.stop(runtime);
    // The readiness record goes with the controller, unless a newer controller wrote its own.
    if (auto record = platform::read_file(ready); record && record->ends_with(" " + self + "\n")) {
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
    auto text = platform::read_file(runtime.file("windows-vpn.pid"));
    if (!text) {
        if (text.error().kind == tovrin::ErrorKind::not_found) {
            return 3;
        }
        std::cerr << "Не удалось прочитать windows-vpn.pid: " << text.error().message << "\n";
        return 1;
    }
    const auto pid = tovrin::parse_u32_decimal(tovrin::text::trim_white_space(*text));
    if (!pid) {
        std::cerr << "Некорректный windows-vpn.pid\n";
        return 1;
    }
    return platform::is_process_alive(*pid) ? 0 : 3;
}

}  // namespace

int main(int argc, char** argv) {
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
