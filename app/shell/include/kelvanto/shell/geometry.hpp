/*
 * Keeps logical and physical pixels in separate plain value types, so one cannot be passed for the
 * other without an explicit conversion.
 */
#pragma once

#include <cstdint>

namespace kelvanto::shell {

struct LogicalSize {
  double width = 0;
  double height = 0;
  friend bool operator==(const LogicalSize&, const LogicalSize&) = default;
};

struct LogicalPosition {
  double x = 0;
  double y = 0;
  friend bool operator==(const LogicalPosition&, const LogicalPosition&) = default;
};

struct PhysicalSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const PhysicalSize&, const PhysicalSize&) = default;
};

struct PhysicalPosition {
  // Signed, because a display left of or above the origin has negative coordinates.
  std::int32_t x = 0;
  std::int32_t y = 0;
  friend bool operator==(const PhysicalPosition&, const PhysicalPosition&) = default;
};

// A display; physical = logical × scale.
struct Monitor {
  PhysicalSize size;
  PhysicalPosition position;
  // At 2.0, a `size` 3840 wide is 1920 logical pixels.
  double scale = 1.0;
  friend bool operator==(const Monitor&, const Monitor&) = default;
};

}  // namespace kelvanto::shell
