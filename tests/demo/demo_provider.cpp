// tovrin-demo-provider DIR
//
// A provider for trying the program out on one machine, all on loopback: an HTTPS subscription
// server for "localhost" trusted through an authority made at start, a test VPN server for each
// demo server but the last (which stays unreachable, so a node check has a failure to show), and
// a connectivity-check endpoint answering 204 behind them.
//
// The same HTTPS server is also an update channel: its manifest offers a version above the
// program's own, and its package is a small stand-in installer, a shell script padded with a
// comment to a few MiB and served at a moderate pace, so that the download's progress can be
// watched. The installer writes the arguments it was started with and the time into
// DIR/installer-ran.txt and exits 0. The package is signed with a key made at start, which
// stays in this process's memory; only its public half leaves it.
//
// It also stands in for the provider's web site, whose purchase and account pages the program's
// buttons open in the user's browser: a plain HTTP server on 127.0.0.1 serves /buy and /account,
// two short pages that say what they stand for. Plain HTTP, because the user's browser does not
// trust the demo's authority (nor should it: its key sits in a temporary directory) and would
// show a certificate warning in place of the page; a page on the user's own loopback address
// that carries nothing secret loses nothing by it.
//
// Once everything listens it writes DIR/demo.env, entries NAME=VALUE each ended by a NUL byte
// (values may hold any byte but NUL; the file is read, never run):
//   TOVRIN_DEMO_LINK              the import link of the subscription
//   TOVRIN_TEST_CA_FILE           the authority's certificate
//   TOVRIN_TEST_CHECK_URLS        the local endpoint, twice
//   TOVRIN_TEST_UPDATER_CONFIG    the configuration entry "updater" of the local channel (JSON)
//   TOVRIN_TEST_SERVICE_SITE      the web site's origin, http://127.0.0.1:PORT
//   TOVRIN_DEMO_INSTALLER_RECORD  the file the installer writes
// and serves until its standard input ends (scripts/demo holds the other end, so it ends with
// the script, however the script ends) or until SIGTERM, SIGINT or SIGHUP, each unless it was
// ignored when the provider started. Its authority's files live under TMPDIR and go when it ends.
//
// TOVRIN_DEMO_HOLD_SUBSCRIPTION_MS, for tests: the subscription's answer waits that long (or
// until the provider ends), so that a test can stop the demo while an import is under way; the
// provider says "demo: the subscription's answer is held back" on its error output as each such
// request arrives.

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/json.hpp"
#include "platform/platform.hpp"
#include "shell/app_config.hpp"
#include "shell/updater/updater.hpp"
#include "support/https_server.hpp"
#include "support/minisign_signer.hpp"
#include "support/refusing_port.hpp"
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

// Set by the signal handler, which runs on whichever thread the signal lands on (often a server
// thread), and read by the others: an atomic, which a lock-free one may be in a handler.
std::atomic<bool> STOP = false;
static_assert(std::atomic<bool>::is_always_lock_free);

// The package's size, and the pace it is served at: 64 KiB every 128 ms (500 KiB/s), about six
// seconds for the whole package.
constexpr std::size_t PACKAGE_SIZE = 3u << 20;
constexpr std::size_t PACKAGE_CHUNK = 64u << 10;
constexpr auto PACKAGE_CHUNK_INTERVAL = std::chrono::milliseconds(128);

const std::string MANIFEST_PATH = "/desktop/stable/latest.json";
const std::string PACKAGE_PATH = "/desktop/stable/tovrin-vpn-setup.exe";

const std::string NOTES =
    "Демонстрационное обновление: вместо настоящего установщика — небольшой сценарий, который "
    "только записывает, с какими параметрами его запустили. Настройки и подписка сохранятся.";

// `text` as one word of the shell, in single quotes.
std::string shell_quoted(std::string_view text) {
    std::string out = "'";
    for (const char c : text) {
        if (c == '\'') {
            out += "'\\''";
        } else {
            out.push_back(c);
        }
    }
    return out + "'";
}

// The stand-in installer: it writes its arguments and the time into `record` (whole, through a
// temporary file) and exits 0; comment lines fill it up to PACKAGE_SIZE.
std::string demo_installer(const fs::path& record) {
    const std::string file = shell_quoted(record.string());
    const std::string temporary = shell_quoted(record.string() + ".tmp");
    std::string script =
        "#!/bin/sh\n"
        "# Tovrin VPN demo installer: it installs nothing, it only records how it was started.\n"
        "{ printf 'arguments: %s\\n' \"$*\"\n"
        "  printf 'time: %s\\n' \"$(date -u '+%Y-%m-%dT%H:%M:%SZ')\"\n"
        "} > " +
        temporary + " && mv -f " + temporary + " " + file +
        "\n"
        "exit 0\n";
    const std::string padding = "#" + std::string(78, '-') + "\n";
    while (script.size() + padding.size() <= PACKAGE_SIZE) {
        script += padding;
    }
    if (const std::size_t rest = PACKAGE_SIZE - script.size(); rest >= 2) {
        script += "#" + std::string(rest - 2, '-') + "\n";
    } else if (rest == 1) {
        script += '\n';
    }
    return script;
}

// The web site's two pages.
std::string site_page(const std::string& title, const std::string& says) {
    return "<!doctype html>\n<html lang=\"ru\">\n<meta charset=\"utf-8\">\n<title>" + title +
           " — демонстрация Tovrin VPN</title>\n<h1>" + title + "</h1>\n" + says +
           "<p>Это демонстрационная страница: демонстрация Tovrin VPN работает на этом компьютере "
           "без интернета, и её поставщик — программа рядом с ней. Настоящий сайт поставщика "
           "откроется из программы, установленной как обычно.</p>\n</html>\n";
}

const std::string BUY_PAGE = site_page(
    "Оформление подписки",
    "<p>Здесь на сайте поставщика оформляют подписку на VPN: выбирают тариф, оплачивают его и "
    "получают ссылку подписки, которую сайт передаёт в Tovrin VPN кнопкой «Добавить в Tovrin "
    "VPN».</p>\n<p>Подписка демонстрации уже предложена в окне Tovrin VPN.</p>\n");

const std::string ACCOUNT_PAGE = site_page(
    "Личный кабинет",
    "<p>Здесь на сайте поставщика показаны подписка пользователя, её срок и ссылка подписки для "
    "Tovrin VPN.</p>\n");

// How long the subscription's answer waits, from TOVRIN_DEMO_HOLD_SUBSCRIPTION_MS.
std::chrono::milliseconds subscription_hold() {
    const char* value = std::getenv("TOVRIN_DEMO_HOLD_SUBSCRIPTION_MS");
    long milliseconds = 0;
    if (value == nullptr) {
        return {};
    }
    const std::string_view text(value);
    const auto parsed = std::from_chars(text.data(), text.data() + text.size(), milliseconds);
    return parsed.ec == std::errc() && parsed.ptr == text.data() + text.size() && milliseconds > 0
               ? std::chrono::milliseconds(milliseconds)
               : std::chrono::milliseconds{};
}

// Stops the provider on `number`, unless the signal was ignored when it started (a script that
// wants it to end only with its input starts it so).
void stop_on(int number) {
    struct sigaction current {};
    if (::sigaction(number, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) {
        return;
    }
    std::signal(number, [](int) { STOP.store(true); });
}

// Stops the provider once its standard input ends.
void stop_at_end_of_input() {
    (void)platform::start_detached_thread([] {
        char buffer[256];
        for (;;) {
            const ssize_t n = ::read(0, buffer, sizeof buffer);
            if (n == 0 || (n < 0 && errno != EINTR)) {
                break;
            }
        }
        STOP.store(true);
    });
}

// A version above `current` by semantic-version precedence: the next minor release.
shell::SemanticVersion next_version(const shell::SemanticVersion& current) {
    shell::SemanticVersion next;
    next.major = current.major;
    next.minor = current.minor + 1;
    return next;
}

}  // namespace

// Run by hand or by a script: an exception that escapes ends it with an abort and its message.
// NOLINTNEXTLINE(bugprone-exception-escape)
int main(int argc, char** argv) {
    if (argc != 2) {
        std::fputs("usage: tovrin-demo-provider DIR\n", stderr);
        return 2;
    }
    const fs::path dir = argv[1];
    // Ended by a signal or its input, it still returns from main, so its authority's directory
    // is removed.
    for (const int number : {SIGTERM, SIGINT, SIGHUP}) {
        stop_on(number);
    }
    stop_at_end_of_input();

    // The program's version, as the program reads it from its compiled-in configuration.
    auto config = shell::parse_application_config(shell::compiled_config_text());
    auto current = config ? shell::SemanticVersion::parse(config->config.version)
                          : Result<shell::SemanticVersion>(std::unexpected(config.error()));
    if (!current) {
        std::fprintf(stderr, "demo: %s\n", current.error().message.c_str());
        return 1;
    }
    const std::string offered = next_version(*current).to_string();
    const fs::path installer_record = dir / "installer-ran.txt";
    const std::string package = demo_installer(installer_record);
    const test_support::TestSigner signer = test_support::TestSigner::generate();
    test_support::TestSigner::Options signing;
    signing.trusted_comment = "file:tovrin-vpn-setup.exe\tversion:" + offered;
    const std::string signature = signer.signature(package, signing);

    auto endpoint = standins::Generate204Server::start();
    if (!endpoint) {
        std::fprintf(stderr, "demo: %s\n", endpoint.error().message.c_str());
        return 1;
    }

    std::vector<std::unique_ptr<standins::TestVpnServer>> vpn_servers;
    std::optional<test_support::RefusingPort> dead_port;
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
        std::uint16_t port = 0;
        if (i + 1 == servers.size()) {
            // The dead one: a port that refuses connections.
            auto refusing = test_support::RefusingPort::open();
            if (!refusing) {
                std::fprintf(stderr, "demo: %s\n", refusing.error().message.c_str());
                return 1;
            }
            port = refusing->port();
            dead_port.emplace(std::move(*refusing));
        } else {
            auto started = standins::TestVpnServer::start(std::move(accounts));
            if (!started) {
                std::fprintf(stderr, "demo: %s\n", started.error().message.c_str());
                return 1;
            }
            port = (*started)->port();
            vpn_servers.push_back(std::move(*started));
        }
        body += std::string(demo.hysteria2 ? "hysteria2://" : "vless://") +
                percent_encode(demo.credential) + "@127.0.0.1:" + std::to_string(port) +
                (demo.hysteria2 ? "/?" : "?") + demo.query + "#" + percent_encode(demo.name) + "\n";
    }

    test_support::HttpsServer provider;
    provider.server().Get("/sub/demo", [&body](const httplib::Request&, httplib::Response& res) {
        const auto hold = subscription_hold();
        if (hold.count() > 0) {
            std::fputs("demo: the subscription's answer is held back\n", stderr);
        }
        const auto until = std::chrono::steady_clock::now() + hold;
        while (!STOP.load() && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        res.set_content(body, "text/plain; charset=utf-8");
    });
    provider.server().Get(MANIFEST_PATH, [&](const httplib::Request&, httplib::Response& res) {
        const json::Value manifest{
            {"version", offered},
            {"notes", NOTES},
            {"pub_date", "2025-01-01T00:00:00Z"},
            {"platforms",
             {{std::string(shell::updater::PLATFORM_KEY),
               {{"url", provider.url(PACKAGE_PATH)}, {"signature", signature}}}}}};
        res.set_content(json::to_text(manifest), "application/json");
    });
    provider.server().Get(
        PACKAGE_PATH, [&package](const httplib::Request&, httplib::Response& res) {
            res.set_content_provider(
                package.size(), "application/octet-stream",
                [&package](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                    if (offset > 0) {
                        std::this_thread::sleep_for(PACKAGE_CHUNK_INTERVAL);
                    }
                    if (STOP.load()) {
                        return false;
                    }
                    return sink.write(package.data() + offset, std::min(length, PACKAGE_CHUNK));
                });
        });
    provider.start();

    httplib::Server site;
    site.Get("/buy", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(BUY_PAGE, "text/html; charset=utf-8");
    });
    site.Get("/account", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(ACCOUNT_PAGE, "text/html; charset=utf-8");
    });
    const int site_port = site.bind_to_any_port("127.0.0.1");
    if (site_port <= 0) {
        std::fputs("demo: the web site's pages cannot listen on 127.0.0.1\n", stderr);
        return 1;
    }
    const test_support::ServingThread serving_site(site);
    const std::string site_origin = "http://127.0.0.1:" + std::to_string(site_port);

    const std::string link = "tovrinvpn://import?url=" + percent_encode(provider.url("/sub/demo"));
    const std::string check = (*endpoint)->url();
    const json::Value updater{{"endpoints", {provider.url(MANIFEST_PATH)}},
                              {"pubkey", signer.pubkey()},
                              {"windows", {{"installMode", "passive"}}}};
    {
        const std::pair<const char*, std::string> entries[] = {
            {"TOVRIN_DEMO_LINK", link},
            {"TOVRIN_TEST_CA_FILE", test_support::TestAuthority::get().ca_file().string()},
            {"TOVRIN_TEST_CHECK_URLS", check + ' ' + check},
            {"TOVRIN_TEST_UPDATER_CONFIG", json::to_text(updater)},
            {"TOVRIN_TEST_SERVICE_SITE", site_origin},
            {"TOVRIN_DEMO_INSTALLER_RECORD", installer_record.string()},
        };
        std::ofstream env(dir / "demo.env.tmp", std::ios::binary);
        for (const auto& [name, value] : entries) {
            env << name << '=' << value << '\0';
        }
    }
    fs::rename(dir / "demo.env.tmp", dir / "demo.env");
    std::printf("demo: subscription %s, %zu servers (one unreachable)\n",
                provider.url("/sub/demo").c_str(), servers.size());
    std::printf("demo: update channel %s, offering version %s\n",
                provider.url(MANIFEST_PATH).c_str(), offered.c_str());
    std::printf("demo: the provider's web site %s (its pages /buy and /account)\n",
                site_origin.c_str());
    std::fflush(stdout);

    while (!STOP.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return 0;
}
