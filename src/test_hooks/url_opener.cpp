/*
 * Sends one URL over a new Unix stream connection and waits, within the opener's time limit, for a
 * one-line answer that decides success or failure. The local Descriptor class closes the
 * connection on every return path of open_url.
 */
#include "test_hooks/url_opener.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace tovrin::test_hooks {

namespace {

// Closes a descriptor when it goes out of scope.
class Descriptor {
  public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }

  private:
    int fd_;
};

}  // namespace

Result<> SocketUrlOpener::open_url(std::string_view url) {
    const std::string path = socket_.string();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // sun_path must hold the path and its terminating zero, so a path of exactly sizeof sun_path
    // bytes is refused as well.
    if (path.size() >= sizeof address.sun_path) {
        return fail("the opener's socket path is too long: " + path);
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const Descriptor connection(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (connection.get() < 0 ||
        ::connect(connection.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) !=
            0) {
        return fail("the opener at " + path + " cannot be reached: " + std::strerror(errno));
    }
    const std::string request = std::string(url) + "\n";
    // send may accept only part of the line, so the loop sends the rest and retries on EINTR.
    // MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE.
    for (std::size_t sent = 0; sent < request.size();) {
        const ssize_t n =
            ::send(connection.get(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return fail(std::string("the opener took no address: ") + std::strerror(errno));
        }
        sent += static_cast<std::size_t>(n);
    }
    // One deadline covers every read, so several slow pieces cannot stretch the wait beyond
    // limit_.
    const auto deadline = std::chrono::steady_clock::now() + limit_;
    std::string answer;
    // Reading stops at the first newline, at 4096 bytes, or when the peer closes; anything after
    // the first line is ignored.
    while (answer.find('\n') == std::string::npos && answer.size() < 4096) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd ready{connection.get(), POLLIN, 0};
        if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) == 0) {
            return fail("the opener did not answer");
        }
        char buffer[512];
        const ssize_t n = ::recv(connection.get(), buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        answer.append(buffer, static_cast<std::size_t>(n));
    }
    // Only exactly "ok" succeeds, and "error disk full" fails with "disk full"; any other line, or
    // none, counts as no answer.
    const std::string line = answer.substr(0, answer.find('\n'));
    if (line == "ok") {
        return {};
    }
    if (line.starts_with("error ")) {
        return fail(line.substr(6));
    }
    return fail("the opener did not answer");
}

}  // namespace tovrin::test_hooks
