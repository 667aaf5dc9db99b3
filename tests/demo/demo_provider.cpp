// tovrin-demo-provider DIR
//
// A provider for trying the program out on one machine, all on loopback: an HTTPS subscription
// server for "localhost" trusted through an authority made at start, a test VPN server for each
// demo server but the last (which stays unreachable, so a node check has a failure to show), and
// a connectivity-check endpoint answering 204 behind them.
//
// Once everything listens it writes DIR/demo.env, shell assignments of
//   TOVRIN_DEMO_LINK        the import link of the subscription
//   TOVRIN_TEST_CA_FILE     the authority's certificate
//   TOVRIN_TEST_CHECK_URLS  the local endpoint, twice
// and serves until SIGTERM, SIGINT or SIGHUP.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/https_server.hpp"
#include "test_vpn_server.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tovrin;

struct DemoServer {
    std::string name;
    bool hysteria2 = false;
    std::string credential;  // user id or password
    std::string query;       // share-link parameters after the "?"
};

std::string percent_encode(std::string_view text) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
            (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' || byte == '_' ||
            byte == '~') {
            out.push_back(c);
        } else {
            out.push_back('%');
            out.push_back(HEX[byte >> 4]);
            out.push_back(HEX[byte & 15]);
        }
    }
    return out;
}

const std::string REALITY =
    "security=reality&sni=www.example.com&fp=chrome"
    "&pbk=k8mV0aM0wQ3dEJ1u2j3P4r5s6t7u8v9w0x1y2z3A4B8&sid=6ba85179";

std::vector<DemoServer> demo_servers() {
    return {
        {"🇳🇱 Амстердам", false, "8a3b0f0e-5d2c-4b7a-9e1f-6c4d2a8b0e13",
         "type=tcp&flow=xtls-rprx-vision&" + REALITY},
        {"🇩🇪 Франкфурт", false, "1f4c2a9e-7b3d-4e8a-b6c1-0d9e8f7a6b54",
         "type=tcp&flow=xtls-rprx-vision&" + REALITY},
        {"🇫🇮 Хельсинки XHTTP", false, "3e7d9b1a-2c4f-4a6e-8d0b-5f1a3c7e9b26",
         "type=xhttp&path=%2F&mode=auto&" + REALITY},
        {"🇸🇪 Стокгольм", true, "demo-hysteria-password", "sni=localhost"},
        {"🇵🇱 Варшава (недоступен)", true, "demo-dead-password", "sni=localhost"},
    };
}

volatile std::sig_atomic_t STOP = 0;

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fputs("usage: tovrin-demo-provider DIR\n", stderr);
        return 2;
    }
    const fs::path dir = argv[1];
    // Ended by a signal, it still returns from main, so its authority's directory is removed.
    for (const int number : {SIGTERM, SIGINT, SIGHUP}) {
        std::signal(number, [](int) { STOP = 1; });
    }

    auto endpoint = standins::Generate204Server::start();
    if (!endpoint) {
        std::fprintf(stderr, "demo: %s\n", endpoint.error().message.c_str());
        return 1;
    }

    std::vector<std::unique_ptr<standins::TestVpnServer>> vpn_servers;
    std::string body;
    const auto servers = demo_servers();
    for (std::size_t i = 0; i < servers.size(); ++i) {
        const DemoServer& demo = servers[i];
        standins::VpnAccounts accounts;
        if (demo.hysteria2) {
            accounts.hysteria2_passwords.push_back(demo.credential);
        } else {
            accounts.vless_users.push_back(*uuid::parse(demo.credential));
        }
        auto started = standins::TestVpnServer::start(std::move(accounts));
        if (!started) {
            std::fprintf(stderr, "demo: %s\n", started.error().message.c_str());
            return 1;
        }
        const std::uint16_t port = (*started)->port();
        if (i + 1 == servers.size()) {
            (*started)->stop();  // the dead one: its port is closed again
        } else {
            vpn_servers.push_back(std::move(*started));
        }
        body += std::string(demo.hysteria2 ? "hysteria2://" : "vless://") +
                percent_encode(demo.credential) + "@127.0.0.1:" + std::to_string(port) +
                (demo.hysteria2 ? "/?" : "?") + demo.query + "#" + percent_encode(demo.name) + "\n";
    }

    test_support::HttpsServer provider;
    provider.server().Get("/sub/demo", [&body](const httplib::Request&, httplib::Response& res) {
        res.set_content(body, "text/plain; charset=utf-8");
    });
    provider.start();

    const std::string link = "tovrinvpn://import?url=" + percent_encode(provider.url("/sub/demo"));
    const std::string check = (*endpoint)->url();
    {
        std::ofstream env(dir / "demo.env.tmp");
        env << "TOVRIN_DEMO_LINK='" << link << "'\n"
            << "TOVRIN_TEST_CA_FILE='" << test_support::TestAuthority::get().ca_file().string()
            << "'\n"
            << "TOVRIN_TEST_CHECK_URLS='" << check << ' ' << check << "'\n";
    }
    fs::rename(dir / "demo.env.tmp", dir / "demo.env");
    std::printf("demo: subscription %s, %zu servers (one unreachable)\n",
                provider.url("/sub/demo").c_str(), servers.size());
    std::fflush(stdout);

    while (STOP == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return 0;
}
