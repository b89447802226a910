#pragma once

#include <filesystem>
#include <string_view>

// Fixed names of a vault's folders and records, and where its index lives.
namespace kelvanto::vault {

inline constexpr std::string_view kKelvantoDirName = ".kelvanto";
inline constexpr std::string_view kCapturesDirName = "captures";
inline constexpr std::string_view kMeetingsDirName = "meetings";
inline constexpr std::string_view kContactsDirName = "contacts";
inline constexpr std::string_view kVaultInfoFileName = "vault.json";
inline constexpr std::string_view kIndexFileName = "index.sqlite";

// <root>/.kelvanto
std::filesystem::path kelvanto_dir(const std::filesystem::path& root);
// <root>/.kelvanto/captures
std::filesystem::path captures_dir(const std::filesystem::path& root);
// <root>/meetings
std::filesystem::path meetings_dir(const std::filesystem::path& root);
// <root>/.kelvanto/vault.json
std::filesystem::path vault_info_path(const std::filesystem::path& root);
// <root>/.kelvanto/index.sqlite: where older versions kept the index, and where it stays when the
// caller gives no index root.
std::filesystem::path in_vault_index_path(const std::filesystem::path& root);
// <index root>/index/<vault id>
std::filesystem::path index_dir_for(const std::filesystem::path& index_root, std::string_view vault_id);

// The path with "-wal" or "-shm" appended: SQLite's companions of a database in WAL mode.
std::filesystem::path with_suffix(const std::filesystem::path& path, std::string_view suffix);

}  // namespace kelvanto::vault
