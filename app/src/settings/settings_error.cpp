/*
 * Words a settings error: fixed text for an undecodable path, otherwise the I/O error's own
 * message.
 */
#include "kelvanto/app/settings/settings_error.hpp"

namespace kelvanto::app::settings {

std::string SettingsError::message() const {
  if (kind == SettingsErrorKind::invalid_utf8_path) return "path contains invalid UTF-8 characters";
  return io.message();
}

}  // namespace kelvanto::app::settings
