#include "support/https_server.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/platform.hpp"

namespace tovrin::test_support {

namespace {

// Runs openssl with these arguments; the paths in them go to it as they are, through no shell.
void openssl(const std::vector<std::string>& arguments) {
    platform::Command command;
    command.program = "openssl";
    command.arguments = arguments;
    command.output = platform::Stdio::pipe;
    command.error = platform::Stdio::pipe;
    command.time_limit = std::chrono::seconds(60);
    auto finished = platform::run_to_end(command);
    if (!finished || finished->exit_code != 0) {
        std::string line = "openssl";
        for (const std::string& argument : arguments) {
            line += " " + argument;
        }
        ADD_FAILURE() << "failed: " << line << ": "
                      << (finished ? finished->error : finished.error().message);
    }
}

// Makes cpp-httplib build its lazily built tables in a way ThreadSanitizer can follow; nothing
// outside a ThreadSanitizer build. Debian's cpp-httplib is a shared library that is not
// instrumented. The first request it parses builds a function-local static set of method names
// (GET ... PRI) under a guard whose fast path, inlined there, TSan cannot see: a second worker
// that parses a request while the first still serves its own (a test whose first endpoint hangs)
// reads the set with no visible order after its construction, and TSan reports a race in the
// library. One request served and answered by a server of its own, before any test server
// runs, builds the set and orders it before every later request through the socket, which TSan
// follows. (A suppression would do as well, but matching one symbolises the stacks, which takes
// seconds and so upsets the tests' time limits.)
void build_httplib_tables_once() {
#if defined(__SANITIZE_THREAD__)
    static const bool built = [] {
        httplib::Server server;
        const int port = server.bind_to_any_port("127.0.0.1");
        if (port <= 0) {
            return false;
        }
        std::thread loop([&server] { server.listen_after_bind(); });
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!server.is_running() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        httplib::Client client("127.0.0.1", port);
        const bool answered = static_cast<bool>(client.Get("/"));
        server.stop();
        loop.join();
        return answered;
    }();
    EXPECT_TRUE(built) << "the warm-up server did not answer";
#endif
}

}  // namespace

const TestAuthority& TestAuthority::get() {
    // Destroyed at exit, which removes its directory; every server that uses it was made after
    // it and so has gone before.
    static const TestAuthority authority;
    return authority;
}

TestAuthority::TestAuthority() {
    const auto file = [this](const char* name) { return (dir_.path() / name).string(); };
    const std::vector<std::string> ec{"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                                      "-nodes"};
    const auto with_ec = [&ec](std::vector<std::string> arguments) {
        arguments.insert(arguments.begin() + 1, ec.begin(), ec.end());
        return arguments;
    };
    openssl(
        with_ec({"req", "-x509", "-keyout", file("ca.key"), "-out", file("ca.pem"), "-days", "2",
                 "-subj", "/CN=Tovrin Test Authority", "-addext",
                 "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign"}));
    openssl(with_ec({"req", "-keyout", file("server.key"), "-out", file("server.csr"), "-subj",
                     "/CN=localhost"}));
    write_bytes(dir_.path() / "server.ext",
                "subjectAltName=DNS:localhost,IP:127.0.0.1\n"
                "extendedKeyUsage=serverAuth\n");
    openssl({"x509", "-req", "-in", file("server.csr"), "-CA", file("ca.pem"), "-CAkey",
             file("ca.key"), "-CAcreateserial", "-days", "2", "-out", file("server.pem"),
             "-extfile", file("server.ext")});
}

HttpsServer::HttpsServer() {
    const TestAuthority& authority = TestAuthority::get();
    server_ = std::make_unique<httplib::SSLServer>(authority.certificate_file().c_str(),
                                                   authority.key_file().c_str());
    EXPECT_TRUE(server_->is_valid()) << "the test certificate cannot be loaded";
}

void HttpsServer::start() {
    port_ = server_->bind_to_any_port("127.0.0.1");
    EXPECT_GT(port_, 0);
    if (port_ <= 0) {
        return;
    }
    serving_.emplace(*server_);
}

HttpsServer::~HttpsServer() {
    if (serving_ && !serving_->stop()) {
        (void)server_.release();  // its thread may still use it
    }
}

ServingThread::ServingThread(httplib::Server& server) : server_(&server) {
    build_httplib_tables_once();
    thread_ = std::thread([served = server_, ended = ended_] {
        served->listen_after_bind();
        *ended = true;
    });
    // A listen that ends at once or never starts fails the test instead of hanging it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!server_->is_running()) {
        if (*ended_ || std::chrono::steady_clock::now() > deadline) {
            ADD_FAILURE() << "the test server did not start listening";
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

bool ServingThread::stop() {
    if (!thread_.joinable()) {
        return true;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    server_->stop();
    while (!*ended_ && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        server_->stop();
    }
    if (!*ended_) {
        ADD_FAILURE() << "the test server did not stop";
        thread_.detach();
        return false;
    }
    thread_.join();
    return true;
}

std::string HttpsServer::url(const std::string& path) const {
    return "https://localhost:" + std::to_string(port_) + path;
}

}  // namespace tovrin::test_support
