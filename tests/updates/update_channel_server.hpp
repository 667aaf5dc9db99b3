#pragma once

// A local update channel for tests: manifests and packages on an HTTPS server with the test
// authority, signed with the test key, and an endpoint that closes every connection at once.

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "support/https_server.hpp"
#include "support/minisign_signer.hpp"
#include "updates/context.hpp"

namespace tovrin::updates::test {

using namespace std::chrono_literals;

// A listening TCP socket on a free loopback port; gives the socket and sets `port`.
inline int listen_on_loopback(int& port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(fd, 16), 0);
    EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size), 0);
    port = ntohs(address.sin_port);
    return fd;
}

// A loopback TCP port that accepts every connection and closes it at once.
class ClosingEndpoint {
  public:
    ClosingEndpoint() {
        // A port that does not listen would refuse instead of closing: the test would not show
        // what it means to.
        fd_ = listen_on_loopback(port_);
        thread_ = std::thread([this] {
            while (!stop_) {
                pollfd ready{fd_, POLLIN, 0};
                if (::poll(&ready, 1, 20) > 0) {
                    const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
                    if (client >= 0) {
                        ++hits_;
                        ::close(client);
                    }
                }
            }
        });
    }
    ~ClosingEndpoint() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    ClosingEndpoint(const ClosingEndpoint&) = delete;
    ClosingEndpoint& operator=(const ClosingEndpoint&) = delete;

    std::string url() const {
        return "https://127.0.0.1:" + std::to_string(port_) + "/desktop/stable/latest.json";
    }
    int hits() const { return hits_; }

  private:
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> hits_{0};
    std::thread thread_;
};

// A loopback port that lets connections in and never says a word: a TLS handshake with it never
// ends.
class SilentEndpoint {
  public:
    SilentEndpoint() : fd_(listen_on_loopback(port_)) {}
    ~SilentEndpoint() { ::close(fd_); }
    SilentEndpoint(const SilentEndpoint&) = delete;
    SilentEndpoint& operator=(const SilentEndpoint&) = delete;

    std::string url(const std::string& path) const {
        return "https://127.0.0.1:" + std::to_string(port_) + path;
    }

  private:
    int port_ = 0;
    int fd_;
};

// The configuration entry "updater" with these endpoints and the test key.
inline PluginSettings channel(const std::vector<std::string>& endpoints,
                              const test_support::TestSigner& signer = test_support::TestSigner()) {
    return {{"updater",
             {{"endpoints", endpoints},
              {"pubkey", signer.pubkey()},
              {"windows", {{"installMode", "passive"}}}}}};
}

// A context of the check and the download against local servers: the test authority, short
// limits, the application at version 0.2.16.
inline UpdateContext local_context(PluginSettings plugins,
                                   const std::string& current_version = "0.2.16") {
    UpdateContext context;
    context.plugins = std::move(plugins);
    const json::Value entry =
        context.plugins.contains("updater") ? context.plugins.at("updater") : json::Value();
    context.make_builder = [entry, current_version] {
        shell::updater::UpdaterSettings settings;
        settings.config = entry;
        settings.current_version = current_version;
        settings.extra_ca_file = test_support::TestAuthority::get().ca_file();
        return shell::updater::UpdaterBuilder(settings);
    };
    context.extra_ca_file = test_support::TestAuthority::get().ca_file();
    context.timings.manifest_timeout = 3s;
    context.timings.manifest_connect_timeout = 2s;
    context.timings.download_connect_timeout = 2s;
    context.timings.download_total_timeout = 20s;
    return context;
}

}  // namespace tovrin::updates::test
