#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kelvanto/base/yaml.hpp"

// The two header lists the cross-meeting views read from every note, kept beside the index with
// the stamp of the file they came from, so a view reads only the notes changed since. The index
// rows do not hold them as written (raw status words, `done` flags, mapping shapes), and the views
// must answer exactly as if every file were read.
namespace kelvanto::vault {

// What identifies one version of a note file without reading it: a rewrite by rename changes
// the inode, an edit in place the change time.
struct NoteFileStamp {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t size = 0;
  std::int64_t mtime_nanos = 0;
  std::int64_t ctime_nanos = 0;
  friend bool operator==(const NoteFileStamp&, const NoteFileStamp&) = default;
};

// stat(2), following links; nothing when the file cannot be stat'ed.
std::optional<NoteFileStamp> note_file_stamp(const std::filesystem::path& path);

// A file modified this close to the moment it was stamped may change again within the clock's
// resolution without its stamp changing: such a file is read every time until it is older.
inline constexpr std::int64_t kCacheSettleNanos = 3'000'000'000;

struct CachedNoteLists {
  std::string rel_path;
  NoteFileStamp stamp;
  std::vector<base::yaml::Node> action_items;
  std::vector<base::yaml::Node> decisions;
};

using AccountabilityCache = std::unordered_map<std::string, CachedNoteLists>;  // by note id

// Every node field the views can see (kind, text, style, tag, children); marks are left out.
std::string encode_accountability_cache(const AccountabilityCache& cache);
// Nothing for text that is not exactly what the encoder writes.
std::optional<AccountabilityCache> decode_accountability_cache(std::string_view text);

// "accountability.cache" in the index's folder.
std::filesystem::path accountability_cache_path(const std::filesystem::path& index_path);
// An empty cache when the file is missing, unreadable or damaged.
AccountabilityCache read_accountability_cache(const std::filesystem::path& index_path);
// Best effort: a cache that cannot be kept only costs the next view its reads.
void write_accountability_cache(const std::filesystem::path& index_path, const AccountabilityCache& cache);

}  // namespace kelvanto::vault
