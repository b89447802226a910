#pragma once

#include <expected>
#include <filesystem>
#include <string>

// Showing a file selected in the desktop's file manager.
namespace kelvanto::platform {

// Names the file the fake appends each reveal's arguments to, one line per call, instead of
// reaching a file manager.
inline constexpr const char* kTestRevealLogVariable = "KELVANTO_TEST_REVEAL_LOG";

// Asks the session's file manager to show `file` (org.freedesktop.FileManager1.ShowItems, with a
// bounded wait); without one, opens the file's folder with `xdg-open`, started without a shell
// and reaped in the background. Returns without waiting for the folder to open. The error is the
// system's text for a start that failed.
std::expected<void, std::string> reveal_in_file_manager(const std::filesystem::path& file);

}  // namespace kelvanto::platform
