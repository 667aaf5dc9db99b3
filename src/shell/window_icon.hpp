#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace tovrin::shell {

// The default window icon: 32 x 32 pixels, 4 bytes per pixel (red, green, blue, alpha).
struct WindowIcon {
    static constexpr std::size_t SIDE = 32;
    static constexpr std::size_t BYTES = SIDE * SIDE * 4;
    std::span<const std::uint8_t, BYTES> rgba;
};

WindowIcon default_window_icon();

}  // namespace tovrin::shell
