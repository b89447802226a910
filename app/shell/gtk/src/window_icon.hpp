#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace kelvanto::shell_gtk {

// The default window icon: the application's mark as 32 × 32 straight-alpha RGBA, rows top
// first, compiled in from ui/public/favicon.svg at build time.
inline constexpr int kWindowIconSide = 32;
inline constexpr std::size_t kWindowIconBytes = std::size_t{kWindowIconSide} * kWindowIconSide * 4;
extern const std::array<std::uint8_t, kWindowIconBytes> kWindowIconRgba;

}  // namespace kelvanto::shell_gtk
