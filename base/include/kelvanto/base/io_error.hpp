#pragma once

#include <string>
#include <system_error>

namespace kelvanto::base {

// An operating-system failure. `message()` reads like "No such file or directory (os error 2)",
// the form stored in error texts and logs.
struct IoError {
  std::error_code code;

  static IoError from_errno(int err) { return IoError{std::error_code(err, std::system_category())}; }
  std::string message() const;
  friend bool operator==(const IoError&, const IoError&) = default;
};

}  // namespace kelvanto::base
