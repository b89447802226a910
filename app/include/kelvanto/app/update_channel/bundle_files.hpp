#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kelvanto::app::update_channel {

// `CFBundleShortVersionString` of the top <dict> of an XML property list; nothing on any fault.
std::optional<std::string> read_bundle_short_version(std::string_view plist);

// The bundle's "Contents/Info.plist" names `version`; else the version-mismatch message.
std::expected<void, std::string> verify_staged_bundle_version(const std::filesystem::path& bundle,
                                                              std::string_view version);

// Flushes the folder's entries to the device.
std::expected<void, std::string> make_update_durable(const std::filesystem::path& folder);

// Exchanges the two paths in one atomic rename; never falls back to two renames.
std::expected<void, std::string> swap_app_bundle(const std::filesystem::path& staged,
                                                 const std::filesystem::path& installed);

// A new ".kelvanto-update-XXXXXX" folder in `install_folder`.
std::expected<std::filesystem::path, std::string> create_staging_folder(
    const std::filesystem::path& install_folder);

// Removes a folder tree, read-only folders in it included; errors ignored.
void remove_tree(const std::filesystem::path& path);

}  // namespace kelvanto::app::update_channel
