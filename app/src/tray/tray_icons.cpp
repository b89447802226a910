/*
 * Draws the tray icon from geometric shapes and encodes it as PNG in memory. draw_tray_icon
 * samples points in each pixel through covered, which joins the letter, the waves and, in the
 * blink frame, a dot. The share of points hit becomes the pixel's alpha. The two PNG accessors do
 * this once per frame kind and keep the result.
 */
#include "kelvanto/app/tray/tray_icons.hpp"

#include <png.h>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace kelvanto::app {
namespace {

constexpr int kSamples = 4;  // per axis, for smooth edges
constexpr double kMidY = 22.0;

// Projects the point onto the line and clamps to the ends, which gives the strokes round caps. The
// two ends must differ, or the division is by zero.
double distance_to_segment(double x, double y, double ax, double ay, double bx, double by) {
  const double dx = bx - ax, dy = by - ay;
  const double t = std::clamp(((x - ax) * dx + (y - ay) * dy) / (dx * dx + dy * dy), 0.0, 1.0);
  return std::hypot(x - (ax + t * dx), y - (ay + t * dy));
}

bool in_letter(double x, double y) {
  const bool stem = x >= 9.0 && x <= 14.0 && y >= 8.0 && y <= 36.0;
  const bool arm = distance_to_segment(x, y, 13.0, 23.5, 24.0, 9.5) <= 2.5;
  const bool leg = distance_to_segment(x, y, 15.0, 20.5, 25.0, 34.5) <= 2.5;
  return stem || arm || leg;
}

bool in_waves(double x, double y) {
  constexpr double cx = 24.0;
  constexpr double spread = 50.0 * std::numbers::pi / 180.0;
  const double r = std::hypot(x - cx, y - kMidY);
  if (std::abs(std::atan2(y - kMidY, x - cx)) > spread) return false;
  for (const double radius : {12.0, 18.5, 25.0}) {
    if (std::abs(r - radius) <= 1.6) return true;
  }
  return false;
}

// The dot spans x from 26.1 to 31.9 on the middle line, clear of the first arc, which begins there
// at 34.4.
bool in_blink_dot(double x, double y) {
  return std::hypot(x - 29.0, y - kMidY) <= 2.9;
}

bool covered(double x, double y, TrayIconFrame frame) {
  return in_letter(x, y) || in_waves(x, y) || (frame == TrayIconFrame::blink && in_blink_dot(x, y));
}

std::string encode_png(const std::vector<std::uint8_t>& rgba) {
  std::string out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  // Writing to memory cannot fail, so libpng's error jump is never taken.
  png_set_write_fn(
      png, &out,
      [](png_structp p, png_bytep data, png_size_t size) {
        static_cast<std::string*>(png_get_io_ptr(p))->append(reinterpret_cast<const char*>(data), size);
      },
      nullptr);
  png_set_IHDR(png, info, kTrayIconWidth, kTrayIconHeight, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_set_compression_level(png, 9);
  png_write_info(png, info);
  for (int row = 0; row < kTrayIconHeight; ++row) {
    // Rows are packed without padding, four bytes per pixel.
    png_write_row(png, rgba.data() + static_cast<std::size_t>(row) * kTrayIconWidth * 4);
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

}  // namespace

std::vector<std::uint8_t> draw_tray_icon(TrayIconFrame frame) {
  std::vector<std::uint8_t> rgba(static_cast<std::size_t>(kTrayIconWidth) * kTrayIconHeight * 4, 0);
  for (int py = 0; py < kTrayIconHeight; ++py) {
    for (int px = 0; px < kTrayIconWidth; ++px) {
      int hits = 0;
      for (int sy = 0; sy < kSamples; ++sy) {
        for (int sx = 0; sx < kSamples; ++sx) {
          // Samples sit at the centres of a 4 by 4 grid: offsets 0.125, 0.375, 0.625 and 0.875.
          hits += covered(px + (sx + 0.5) / kSamples, py + (sy + 0.5) / kSamples, frame) ? 1 : 0;
        }
      }
      const auto at = (static_cast<std::size_t>(py) * kTrayIconWidth + px) * 4;
      // Only alpha is written, so the colour stays black. Half the divisor is added to round: 8
      // hits give (2040 + 8) / 16 = 128, and 16 give 255.
      rgba[at + 3] =
          static_cast<std::uint8_t>((hits * 255 + kSamples * kSamples / 2) / (kSamples * kSamples));
    }
  }
  return rgba;
}

const std::string& tray_icon_png() {
  // A function-local static is initialised once even when threads race for it, so the blink thread
  // can share the reference.
  static const std::string png = encode_png(draw_tray_icon(TrayIconFrame::idle));
  return png;
}

const std::string& tray_icon_blink_png() {
  static const std::string png = encode_png(draw_tray_icon(TrayIconFrame::blink));
  return png;
}

}  // namespace kelvanto::app
