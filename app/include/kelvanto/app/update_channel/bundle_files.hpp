#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "kelvanto/platform/unique_fd.hpp"

namespace kelvanto::app::update_channel {

// `CFBundleShortVersionString` of the top <dict> of an XML property list; nothing on any fault.
std::optional<std::string> read_bundle_short_version(std::string_view plist);

// The bundle's "Contents/Info.plist" names `version`; else the version-mismatch message.
std::expected<void, std::string> verify_staged_bundle_version(const std::filesystem::path& bundle,
                                                              std::string_view version);

// Flushes the folder's entries to the device.
std::expected<void, std::string> make_update_durable(const std::filesystem::path& folder);

// Flushes the data of every file and folder under `root`, and `root` itself, to the device, so
// that a power cut after a rename of `root` cannot leave empty files under their final names.
std::expected<void, std::string> flush_staged_tree(const std::filesystem::path& root);

// Exchanges the two paths in one atomic rename; never falls back to two renames.
std::expected<void, std::string> swap_app_bundle(const std::filesystem::path& staged,
                                                 const std::filesystem::path& installed);

// A new ".kelvanto-update-XXXXXX" folder in `install_folder`.
std::expected<std::filesystem::path, std::string> create_staging_folder(
    const std::filesystem::path& install_folder);

// Removes a folder tree, read-only folders in it included; errors ignored.
void remove_tree(const std::filesystem::path& path);

// Removes every staging folder (".kelvanto-update-" and six letters or digits) in
// `install_folder` that no running install holds locked: an install that was killed left it.
// Gives how many went.
std::size_t remove_staging_folders(const std::filesystem::path& install_folder);

// Holds a staging folder locked against `remove_staging_folders` of other processes while the
// descriptor stays open (invalid when the folder cannot be opened).
platform::UniqueFd lock_staging_folder(const std::filesystem::path& folder);

}  // namespace kelvanto::app::update_channel
