#include "node_checks/check_port.hpp"

#include <mutex>
#include <set>
#include <utility>
#include <vector>

namespace tovrin::node_checks {

namespace {

// The ports of the checks in flight. Its mutex is held for one look or change at a time, never
// together with another lock.
struct HeldPorts {
    std::mutex mutex;
    std::set<std::uint16_t> ports;
};

HeldPorts& held_ports() {
    static HeldPorts* held =
        new HeldPorts;  // never destroyed: checks may end while the process does
    return *held;
}

}  // namespace

Result<CheckPort> CheckPort::reserve(const ListenerOpener& open) {
    // Offers refused so far stay open until a port is found, so the system does not offer them
    // again.
    std::vector<platform::LoopbackListener> refused;
    for (int offer = 0; offer < MAX_OFFERS; ++offer) {
        auto listener = open();
        if (!listener) {
            return std::unexpected(listener.error());
        }
        auto port = listener->port();
        if (!port) {
            return std::unexpected(port.error());
        }
        {
            HeldPorts& held = held_ports();
            std::lock_guard lock(held.mutex);
            if (held.ports.insert(*port).second) {
                return CheckPort(std::move(*listener), *port);
            }
        }
        refused.push_back(std::move(*listener));
    }
    return fail("every port offered is held by another check");
}

CheckPort::CheckPort(CheckPort&& other) noexcept
    : listener_(std::move(other.listener_)), port_(std::exchange(other.port_, 0)) {
    other.listener_.reset();
}

CheckPort::~CheckPort() {
    listener_.reset();
    if (port_ != 0) {
        HeldPorts& held = held_ports();
        std::lock_guard lock(held.mutex);
        held.ports.erase(port_);
    }
}

}  // namespace tovrin::node_checks
