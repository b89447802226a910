#pragma once

#include <string>

#include "kelvanto/base/io_error.hpp"

namespace kelvanto::app::settings {

enum class SettingsErrorKind {
  io,                 // the operating system's message
  invalid_utf8_path,  // "path contains invalid UTF-8 characters"
};

// Why the settings file or a reply holding a path could not be written.
struct SettingsError {
  SettingsErrorKind kind = SettingsErrorKind::io;
  base::IoError io;

  static SettingsError from_io(base::IoError error) { return {SettingsErrorKind::io, error}; }
  static SettingsError invalid_utf8_path() { return {SettingsErrorKind::invalid_utf8_path, {}}; }
  std::string message() const;
};

}  // namespace kelvanto::app::settings
