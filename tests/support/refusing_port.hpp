#pragma once

#include <cstdint>

#include "base/result.hpp"

namespace tovrin::test_support {

// A loopback port (127.0.0.1) that refuses every connection for as long as this object lives: a
// TCP socket bound to it that never listens. A port that is merely closed again can be taken by
// any other program of the machine a moment later (the system hands out the ports it freed last),
// and a "dead" server would then answer, or answer with a stranger's voice.
class RefusingPort {
  public:
    static Result<RefusingPort> open();

    RefusingPort(RefusingPort&& other) noexcept;
    RefusingPort& operator=(RefusingPort&& other) noexcept;
    RefusingPort(const RefusingPort&) = delete;
    RefusingPort& operator=(const RefusingPort&) = delete;
    ~RefusingPort();

    std::uint16_t port() const { return port_; }

  private:
    explicit RefusingPort(int descriptor) : descriptor_(descriptor) {}
    int descriptor_ = -1;
    std::uint16_t port_ = 0;
};

}  // namespace tovrin::test_support
