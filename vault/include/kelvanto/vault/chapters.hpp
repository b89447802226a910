#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kelvanto/base/yaml.hpp"
#include "kelvanto/vault/error.hpp"
#include "kelvanto/vault/frontmatter.hpp"

// Titled stretches of a meeting's transcript, stored in the note header under `chapters` and
// anchored to transcript segments by their ids.
namespace kelvanto::vault {

class Vault;

inline constexpr std::string_view kChaptersKey = "chapters";

struct Chapter {
  std::string id;  // "chapter-<start segment id>"
  std::string title;
  std::string start_segment_id;
  std::string end_segment_id;  // inclusive
  std::uint64_t start_ms = 0;  // the start segment's start
  std::uint64_t end_ms = 0;    // the end segment's end
  std::string source;          // only "generated" chapters are stored
  ExtraMap other;              // every further key, written after the seven

  // Strict: a mapping with each of the seven keys exactly once and of its type.
  static std::optional<Chapter> from_yaml(const base::yaml::Node& node);
  base::yaml::Node to_yaml() const;

  friend bool operator==(const Chapter&, const Chapter&) = default;
};

// "chapter-" and the segment id.
std::string chapter_id_for(std::string_view start_segment_id);

// The header's stored chapters; nothing when there are none or the value is not a readable list.
std::optional<std::vector<Chapter>> chapters_of(const Frontmatter& header);

// Checks the chapters against the note's transcript (anchors exist, in order, without overlap,
// times equal to the anchors', generated) and stores them, keeping the extra keys of chapters
// already stored under the same id; an empty list removes `chapters`. Under the note's edit
// lock; the note is written and re-indexed. Gives whether the header changed.
std::expected<bool, VaultError> save_chapters(Vault& vault, std::string_view note_id,
                                              std::span<const Chapter> chapters);

}  // namespace kelvanto::vault
