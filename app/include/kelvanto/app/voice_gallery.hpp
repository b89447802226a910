#pragma once

#include <filesystem>
#include <optional>

#include "kelvanto/app/sqlite_connection.hpp"

namespace kelvanto::app {

// The two connections to gallery.db. Either may be absent: the gallery then counts as
// unavailable to the voice features, and start-up goes on.
struct VoiceGalleryConnections {
  std::optional<SqliteConnection> writer;
  std::optional<SqliteConnection> reader;
};

// <app data>/voiceid/gallery.db
std::filesystem::path voice_gallery_path(const std::filesystem::path& app_data_dir);

// Creates the "voiceid" folder, opens the read-write connection, creates or upgrades the schema,
// then opens the read-only connection. Failures are logged; it never fails.
VoiceGalleryConnections open_voice_gallery(const std::filesystem::path& app_data_dir);

}  // namespace kelvanto::app
