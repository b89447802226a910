#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "kelvanto/base/json_error.hpp"
#include "kelvanto/base/json_value.hpp"

namespace kelvanto::base::json {

// Two-space indentation, `"key": value`, "[]" and "{}" for empty containers, no final newline.
std::string write_pretty(const Value& value);
// No white space between tokens.
std::string write_compact(const Value& value);

// Numbers: integers in decimal; f32 and f64 in the shortest text that reads back to the same
// value at their own precision, whole values with ".0" ("1.0", "0.9", "1e-7", "1.5e300").
// A NaN or an infinity is written as null: callers whose format must read back (settings)
// keep their values finite. Strings: `\"`, `\\`, `\n`, `\r`, `\t`, `\b`, `\f`, other control
// characters as `\u00xx` (lower-case hex), all else raw UTF-8. Strings must hold UTF-8.
void write_string(std::string& out, std::string_view text);
void write_f32(std::string& out, float x);
void write_f64(std::string& out, double x);

// Shortest texts of a number as the writers produce them (also for log lines).
std::string format_f32(float x);
std::string format_f64(double x);

// A path as JSON text; fails with "path contains invalid UTF-8 characters".
std::expected<std::string, Error> path_to_string(const std::filesystem::path& path);

}  // namespace kelvanto::base::json
