#pragma once

#include <string>

#include "kelvanto/base/io_error.hpp"
#include "kelvanto/base/sqlite_connection.hpp"

namespace kelvanto::voiceid {

// Failures of voice identification and of the gallery.
struct VoiceIdError {
  enum class Kind { Database, Io, VoiceId };

  Kind kind = Kind::VoiceId;
  std::string detail;  // the database error, the I/O error or the text

  static VoiceIdError database(const base::SqliteError& error) { return {Kind::Database, error.message}; }
  static VoiceIdError io(const base::IoError& error) { return {Kind::Io, error.message()}; }
  static VoiceIdError voice_id(std::string text) { return {Kind::VoiceId, std::move(text)}; }

  // "gallery db: …", "io: …" or "voiceid: …".
  std::string message() const;

  friend bool operator==(const VoiceIdError&, const VoiceIdError&) = default;
};

}  // namespace kelvanto::voiceid
