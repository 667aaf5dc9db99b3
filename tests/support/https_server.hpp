#pragma once

#include <httplib.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "support/temp_dir.hpp"

namespace tovrin::test_support {

// A certificate authority made for this test run, and a server certificate it signed for
// "localhost" and 127.0.0.1. Made once per test process, in a temporary directory that goes when
// the process exits.
class TestAuthority {
  public:
    static const TestAuthority& get();

    std::filesystem::path ca_file() const { return dir_.path() / "ca.pem"; }
    std::filesystem::path certificate_file() const { return dir_.path() / "server.pem"; }
    std::filesystem::path key_file() const { return dir_.path() / "server.key"; }

  private:
    TestAuthority();
    TempDir dir_;
};

// Runs the accept loop of a bound server (plain or HTTPS) on a thread of its own. cpp-httplib's
// stop() reaches only a server that already runs, so a stop that came before the loop started
// would leave the thread waiting for ever: the constructor returns once the server runs (or fails
// the test when it does not start), and stop() asks again until the loop has ended.
class ServingThread {
  public:
    explicit ServingThread(httplib::Server& server);
    ~ServingThread() { stop(); }
    ServingThread(const ServingThread&) = delete;
    ServingThread& operator=(const ServingThread&) = delete;

    // Ends the loop and joins its thread; true when it ended (also when it had already). When it
    // does not end the test fails, the thread is left running, and the server must outlive it.
    bool stop();

  private:
    httplib::Server* server_;
    std::thread thread_;
    std::shared_ptr<std::atomic<bool>> ended_ = std::make_shared<std::atomic<bool>>(false);
};

// An HTTPS server on an ephemeral loopback port, serving the routes set on `server()` before
// `start()`; stopped when destroyed.
class HttpsServer {
  public:
    HttpsServer();
    ~HttpsServer();
    HttpsServer(const HttpsServer&) = delete;
    HttpsServer& operator=(const HttpsServer&) = delete;

    httplib::SSLServer& server() { return *server_; }
    void start();
    int port() const { return port_; }
    // "https://localhost:<port><path>"
    std::string url(const std::string& path) const;

  private:
    std::unique_ptr<httplib::SSLServer> server_;
    std::optional<ServingThread> serving_;  // after server_: it stops before the server goes
    int port_ = 0;
};

}  // namespace tovrin::test_support
