#pragma once

// The loopback port of one check. The system picks a free one, and the check holds it against
// the other checks of this program until it has ended: the reserving socket is closed before the
// probe core starts, so that the core can bind the port, and until the core has, the system may
// offer the same port to the next check that asks.

#include <cstdint>
#include <functional>
#include <optional>

#include "base/result.hpp"
#include "platform/network.hpp"

namespace tovrin::node_checks {

// Opens a listening socket on 127.0.0.1, at a port of the system's choice unless one is given.
using ListenerOpener = std::function<Result<platform::LoopbackListener>()>;

class CheckPort {
  public:
    // A port that no other check in flight holds, reserved by a listening socket. A port the
    // system offers that another check holds is kept open while another is asked for, so the
    // system offers a different one; up to MAX_OFFERS are looked at.
    static Result<CheckPort> reserve(const ListenerOpener& open = [] {
        return platform::LoopbackListener::open();
    });

    CheckPort(CheckPort&& other) noexcept;
    CheckPort& operator=(CheckPort&&) = delete;
    CheckPort(const CheckPort&) = delete;
    CheckPort& operator=(const CheckPort&) = delete;
    // The port is no longer held.
    ~CheckPort();

    std::uint16_t port() const { return port_; }
    // Closes the reserving socket, so that the core can bind the port; the other checks keep
    // away from it all the same.
    void release_socket() { listener_.reset(); }

    static constexpr int MAX_OFFERS = 64;

  private:
    CheckPort(platform::LoopbackListener listener, std::uint16_t port)
        : listener_(std::move(listener)), port_(port) {}

    std::optional<platform::LoopbackListener> listener_;
    std::uint16_t port_ = 0;
};

}  // namespace tovrin::node_checks
