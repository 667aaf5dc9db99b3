#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

// TCP on the loopback interface, as the stand-ins use it. Nothing here ever reaches another
// host: every address is made by `loopback_address`, which knows only 127.0.0.0/8, ::1 and the
// name "localhost", and never asks a name resolver.
namespace tovrin::standins::net {

using namespace std::chrono_literals;

// How long a stand-in waits for a peer to go on with a handshake before it gives up.
inline constexpr std::chrono::milliseconds HANDSHAKE_TIMEOUT = 20s;
inline constexpr std::chrono::milliseconds CONNECT_TIMEOUT = 4s;

// A socket address in 127.0.0.0/8 or ::1.
struct Address {
    sockaddr_storage storage{};
    socklen_t length = 0;

    std::uint16_t port() const;
    // "127.0.0.1:8080", "[::1]:8080"
    std::string text() const;
};

// The loopback address that `host` names, with `port`: an IPv4 literal in 127.0.0.0/8 (dotted
// decimal, four parts), the IPv6 literal ::1 with or without square brackets, or "localhost"
// (127.0.0.1), letter case ignored. Anything else is not on loopback and gives nothing.
std::optional<Address> loopback_address(std::string_view host, std::uint16_t port);

// An owned socket descriptor, close-on-exec, closed when destroyed.
class Socket {
  public:
    Socket() = default;
    explicit Socket(int descriptor) : descriptor_(descriptor) {}
    Socket(Socket&& other) noexcept;
    Socket& operator=(Socket&& other) noexcept;
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    ~Socket();

    int descriptor() const { return descriptor_; }
    explicit operator bool() const { return descriptor_ >= 0; }
    void close();

    // Sends all the bytes.
    Result<> send_all(std::string_view bytes);
    // Receives what is there, waiting at most `timeout`; empty at the end of the stream. Waiting
    // longer is a failure.
    Result<std::string> receive(std::chrono::milliseconds timeout = HANDSHAKE_TIMEOUT);
    // Receives exactly `count` bytes into `out` (appended).
    Result<> receive_exactly(std::size_t count, std::string& out,
                             std::chrono::milliseconds timeout = HANDSHAKE_TIMEOUT);
    // Receives into `buffer` until it holds `delimiter`; gives the position just past the
    // delimiter's first occurrence. More than `limit` bytes without it, the end of the stream
    // or the timeout are failures. Bytes after the delimiter stay in `buffer`.
    Result<std::size_t> receive_until(std::string& buffer, std::string_view delimiter,
                                      std::size_t limit,
                                      std::chrono::milliseconds timeout = HANDSHAKE_TIMEOUT);

    // Ends sending (the peer reads the end of the stream), or both directions.
    void shutdown_sending();
    void shutdown_both();

  private:
    int descriptor_ = -1;
};

Result<Socket> connect_to(const Address& address,
                          std::chrono::milliseconds timeout = CONNECT_TIMEOUT);

// Carries bytes both ways between two connected sockets until both directions have ended: the
// end of one side's stream is passed on as the end of sending to the other; a failure on either
// side ends both.
void relay(Socket& first, Socket& second);

// Reads and throws away what `socket` receives until its stream ends.
void drain(Socket& socket);

// A listening socket on a loopback address, each accepted connection handed to `handler` on a
// thread of its own. Stopping (or destroying) it stops accepting, shuts the open connections
// down and waits until every handler has returned, or a few seconds when one is held up by the
// far side of a relay; so a handler owns (shares) everything it uses.
class Server {
  public:
    using Handler = std::function<void(Socket&)>;

    // Port 0 lets the system choose a free port.
    static Result<std::unique_ptr<Server>> start(const Address& address, Handler handler);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    std::uint16_t port() const { return port_; }
    void stop();

    struct State;  // shared with the threads that accept and handle connections

  private:
    Server(std::shared_ptr<State> state, std::uint16_t port)
        : state_(std::move(state)), port_(port) {}
    std::shared_ptr<State> state_;
    std::uint16_t port_ = 0;
};

// A TCP port on 127.0.0.1 that was free a moment ago (bound and released). It lies below the
// system's range of ports for outgoing connections, so no connection opened meanwhile takes it
// before the caller binds it; a port the system chooses when none there is free.
Result<std::uint16_t> free_loopback_port();

}  // namespace tovrin::standins::net
