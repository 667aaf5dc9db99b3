/*
 * Builds the default window icon's four-byte pixels at compile time and hands them out as a
 * fixed-size span over a constant array.
 */
#include "shell/window_icon.hpp"

#include <array>

namespace tovrin::shell {

namespace {

// A blue rounded square with a white shield-like "T", drawn when the program is compiled.
constexpr std::array<std::uint8_t, WindowIcon::BYTES> draw_icon() {
    std::array<std::uint8_t, WindowIcon::BYTES> pixels{};
    constexpr int side = static_cast<int>(WindowIcon::SIDE);
    constexpr int radius = 7;
    for (int y = 0; y < side; ++y) {
        for (int x = 0; x < side; ++x) {
            // Distance outside the rounded corners.
            const int cx =
                x < radius ? radius - x : (x >= side - radius ? x - (side - radius - 1) : 0);
            const int cy =
                y < radius ? radius - y : (y >= side - radius ? y - (side - radius - 1) : 0);
            // cx and cy are zero outside the corner squares, so only the corners are cut. At x 0,
            // y 0 both are 7, and 98 exceeds 49, so that pixel stays transparent; at x 7, y 7 both
            // are 0.
            const bool inside = cx * cx + cy * cy <= radius * radius;
            const bool bar = y >= 8 && y <= 12 && x >= 8 && x <= 23;
            const bool stem = y >= 8 && y <= 24 && x >= 14 && x <= 17;
            // Four bytes per pixel, row by row; any pixel never written keeps all zeros, including
            // a zero last byte.
            const std::size_t at = static_cast<std::size_t>(y * side + x) * 4;
            if (!inside) {
                continue;  // transparent
            }
            // The T's bar and stem get 0xff in their first three bytes and the rest of the square
            // gets the body colour; both set the fourth byte to 0xff.
            if (bar || stem) {
                pixels[at] = 0xff;
                pixels[at + 1] = 0xff;
                pixels[at + 2] = 0xff;
            } else {
                pixels[at] = 0x09;
                pixels[at + 1] = 0x69;
                pixels[at + 2] = 0xda;
            }
            pixels[at + 3] = 0xff;
        }
    }
    return pixels;
}

constexpr std::array<std::uint8_t, WindowIcon::BYTES> ICON_PIXELS = draw_icon();

}  // namespace

WindowIcon default_window_icon() {
    // The span views an array with static storage, so the pixel data it points at lasts for the
    // whole program.
    return WindowIcon{std::span<const std::uint8_t, WindowIcon::BYTES>(ICON_PIXELS)};
}

}  // namespace tovrin::shell
