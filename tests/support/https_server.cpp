#include "support/https_server.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace tovrin::test_support {

namespace {

void run(const std::string& command) {
    const int status = std::system((command + " >/dev/null 2>&1").c_str());
    if (status != 0) {
        ADD_FAILURE() << "failed: " << command;
    }
}

}  // namespace

const TestAuthority& TestAuthority::get() {
    // Destroyed at exit, which removes its directory; every server that uses it was made after
    // it and so has gone before.
    static const TestAuthority authority;
    return authority;
}

TestAuthority::TestAuthority() {
    const std::string d = dir_.path().string();
    const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    run("openssl req -x509 " + ec + " -keyout " + d + "/ca.key -out " + d +
        "/ca.pem -days 2 -subj '/CN=Tovrin Test Authority'"
        " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign");
    run("openssl req " + ec + " -keyout " + d + "/server.key -out " + d +
        "/server.csr -subj /CN=localhost");
    write_bytes(dir_.path() / "server.ext",
                "subjectAltName=DNS:localhost,IP:127.0.0.1\n"
                "extendedKeyUsage=serverAuth\n");
    run("openssl x509 -req -in " + d + "/server.csr -CA " + d + "/ca.pem -CAkey " + d +
        "/ca.key -CAcreateserial -days 2 -out " + d + "/server.pem -extfile " + d + "/server.ext");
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
    thread_ = std::thread([this] { server_->listen_after_bind(); });
}

HttpsServer::~HttpsServer() {
    server_->stop();
    if (thread_.joinable()) {
        thread_.join();
    }
}

std::string HttpsServer::url(const std::string& path) const {
    return "https://localhost:" + std::to_string(port_) + path;
}

}  // namespace tovrin::test_support
