/*
 * Turns a clock duration into short text by choosing seconds, milliseconds or microseconds from
 * its size and cutting the zeros that fixed formatting leaves.
 */
#include "duration_text.hpp"

#include <fmt/format.h>

namespace kelvanto::app::pipeline {
namespace {

// Up to `decimals` digits after the point, trailing zeros dropped.
std::string trimmed(double value, int decimals, std::string_view unit) {
  std::string text = fmt::format("{:.{}f}", value, decimals);
  // Without a point the zeros are part of the number: with `decimals` 0, 100 must stay 100.
  if (text.find('.') != std::string::npos) {
    while (text.back() == '0') text.pop_back();
    if (text.back() == '.') text.pop_back();
  }
  return text + std::string(unit);
}

}  // namespace

std::string duration_text(std::chrono::steady_clock::duration duration) {
  const double nanos =
      static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(duration).count());
  if (nanos >= 1e9) return trimmed(nanos / 1e9, 3, "s");
  if (nanos >= 1e6) return trimmed(nanos / 1e6, 1, "ms");
  return trimmed(nanos / 1e3, 1, "µs");
}

}  // namespace kelvanto::app::pipeline
