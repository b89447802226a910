#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kelvanto::app {

inline constexpr int kTrayIconWidth = 61;
inline constexpr int kTrayIconHeight = 44;

enum class TrayIconFrame { idle, blink };

// 8-bit RGBA, row by row: black, with the picture in the alpha channel.
std::vector<std::uint8_t> draw_tray_icon(TrayIconFrame frame);

// The idle icon: the letter K with sound waves to its right.
const std::string& tray_icon_png();
// The second blink frame: the same with a dot in the gap between the letter and the first wave.
const std::string& tray_icon_blink_png();

}  // namespace kelvanto::app
