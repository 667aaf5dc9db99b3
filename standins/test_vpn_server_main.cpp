// tovrin-test-vpn-server CONFIG
//
// Runs the test VPN server (framing in test_vpn_server.hpp) and, if asked, the local
// connectivity-check endpoint, on 127.0.0.1 until SIGTERM or SIGINT. CONFIG is a JSON file, or
// "-" for standard input read to its end:
//
//   {"vless": ["<user id>", ...],          the VLESS user ids let in (any UUID form)
//    "hysteria2": ["<password>", ...],     the Hysteria2 passwords let in
//    "port": N,                            the server's port; 0 or absent: the system chooses
//    "generate_204_port": N}               also serve GET /generate_204 (204) at this port;
//                                          0: the system chooses; absent: no endpoint
//
// Once both listen it writes one line of JSON to standard output,
//   {"generate_204_port":M,"pid":P,"port":N}
// (without "generate_204_port" when there is no endpoint). A bad configuration ends it with
// code 2 and the reason on the error stream.

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>
#include <string>

#include "common/json.hpp"
#include "platform/platform.hpp"
#include "standin.hpp"
#include "test_vpn_server.hpp"

namespace {

namespace standins = tovrin::standins;

int refuse(std::string_view why) {
    std::cerr << "tovrin-test-vpn-server: " << why << "\n";
    return 2;
}

tovrin::Result<std::string> read_config(const std::string& path) {
    if (path != "-") {
        return tovrin::platform::read_file(path);
    }
    std::string text;
    char buffer[4096];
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
    }
}

std::optional<std::uint16_t> port_of(const tovrin::json::Value& config, const char* key) {
    const auto number = tovrin::json::as_unsigned(config[key]);
    if (!number || *number > 65535) {
        return std::nullopt;
    }
    return static_cast<std::uint16_t>(*number);
}

int run(int argc, char** argv) {
    if (argc != 2) {
        return refuse(
            "usage: tovrin-test-vpn-server CONFIG (a JSON file, or - for standard input)");
    }
    auto text = read_config(argv[1]);
    if (!text) {
        return refuse(text.error().message);
    }
    auto document = tovrin::json::parse_strict(*text);
    if (!document || !document->value.is_object()) {
        return refuse("the configuration is not a JSON object");
    }
    const tovrin::json::Value& config = document->value;
    standins::VpnAccounts accounts;
    for (const auto& [key, value] : config.items()) {
        if (key != "vless" && key != "hysteria2" && key != "port" && key != "generate_204_port") {
            return refuse("unknown member \"" + key + "\"");
        }
        if ((key == "vless" || key == "hysteria2") && !value.is_array()) {
            return refuse("\"" + key + "\" is not an array");
        }
    }
    for (const auto& user : config.value("vless", tovrin::json::Value::array())) {
        const auto id =
            user.is_string() ? tovrin::uuid::parse(user.get<std::string>()) : std::nullopt;
        if (!id) {
            return refuse("a VLESS user id is not a UUID");
        }
        accounts.vless_users.push_back(*id);
    }
    for (const auto& password : config.value("hysteria2", tovrin::json::Value::array())) {
        if (!password.is_string() || password.get<std::string>().empty()) {
            return refuse("a Hysteria2 password is not a non-empty string");
        }
        accounts.hysteria2_passwords.push_back(password.get<std::string>());
    }
    std::uint16_t port = 0;
    if (config.contains("port")) {
        const auto given = port_of(config, "port");
        if (!given) {
            return refuse("\"port\" is not a port");
        }
        port = *given;
    }

    sigset_t ending;
    ::sigemptyset(&ending);
    ::sigaddset(&ending, SIGTERM);
    ::sigaddset(&ending, SIGINT);
    ::sigprocmask(SIG_BLOCK, &ending, nullptr);
    tovrin::platform::ignore_broken_pipe_signal();

    auto server = standins::TestVpnServer::start(std::move(accounts), port);
    if (!server) {
        return refuse(server.error().message);
    }
    tovrin::json::Value ready = {{"pid", tovrin::platform::current_process_id()},
                                 {"port", (*server)->port()}};
    std::unique_ptr<standins::Generate204Server> endpoint;
    if (config.contains("generate_204_port")) {
        const auto given = port_of(config, "generate_204_port");
        if (!given) {
            return refuse("\"generate_204_port\" is not a port");
        }
        auto started = standins::Generate204Server::start(*given);
        if (!started) {
            return refuse(started.error().message);
        }
        endpoint = std::move(*started);
        ready["generate_204_port"] = endpoint->port();
    }
    std::cout << tovrin::json::to_text(ready) << std::endl;

    int signal = 0;
    ::sigwait(&ending, &signal);
    tovrin::platform::end_process(0);
}

}  // namespace

int main(int argc, char** argv) {
    return standins::run_catching("tovrin-test-vpn-server", run, argc, argv);
}
