/*
 * Stores chapters as a YAML list under an extra key of a note's header and reads them back. Saving
 * takes the note's lock, reads the note and its transcript segments, checks the new chapters
 * against the segments, carries over unknown keys from the stored chapters, then writes the note
 * file and indexes it. Chapters that fail the check give a contract error before anything is
 * written. Reading is all or nothing: one entry that does not decode makes the whole list absent.
 */
#include "kelvanto/vault/chapters.hpp"

#include <fmt/format.h>

#include <array>
#include <map>
#include <mutex>
#include <vector>

#include "kelvanto/vault/index_entry.hpp"
#include "kelvanto/vault/index_rows.hpp"
#include "kelvanto/vault/note.hpp"
#include "kelvanto/vault/note_files.hpp"
#include "kelvanto/vault/relations_transcript.hpp"
#include "kelvanto/vault/vault.hpp"
#include "summary_merge_note.hpp"

namespace kelvanto::vault {

namespace yaml = base::yaml;

namespace {

// The position in this table is the key number that read_named switches on: 4 and 5 are the times,
// the rest are text. A change of order must be made in both places.
constexpr std::array<std::string_view, 7> kNamedKeys = {
    "id", "title", "start_segment_id", "end_segment_id", "start_ms", "end_ms", "source"};

std::optional<std::string> text_of(const yaml::Node& node) {
  const std::optional<std::string_view> text = node.as_string();
  if (!text) return std::nullopt;
  return std::string(*text);
}

std::optional<std::uint64_t> unsigned_of(const yaml::Node& node) {
  if (!node.is_scalar()) return std::nullopt;
  const yaml::Node::Value value = node.value();
  // Only a value held as an unsigned integer passes; a scalar of another type is not converted.
  if (const auto* number = std::get_if<std::uint64_t>(&value)) return *number;
  return std::nullopt;
}

// Sets `target` from the named key's value; false when the value has the wrong type.
bool read_named(Chapter& chapter, std::size_t key, const yaml::Node& value) {
  std::optional<std::string> text;
  std::optional<std::uint64_t> number;
  switch (key) {
    case 4:
    case 5:
      number = unsigned_of(value);
      if (!number) return false;
      (key == 4 ? chapter.start_ms : chapter.end_ms) = *number;
      return true;
    default:
      text = text_of(value);
      if (!text) return false;
      // Slots 4 and 5 are null only to keep the index equal to the key number; those cases have
      // returned above.
      std::string* fields[] = {
          &chapter.id, &chapter.title, &chapter.start_segment_id, &chapter.end_segment_id, nullptr,
          nullptr,     &chapter.source};
      *fields[key] = std::move(*text);
      return true;
  }
}

VaultError contract(std::string_view detail) {
  return VaultError::invalid_chapter_contract(detail);
}

std::expected<void, VaultError> check_against(std::span<const Chapter> chapters,
                                              const std::vector<RawTranscriptSegment>& segments) {
  // The keys are views into the segment ids, so the map must not outlive the segments.
  std::map<std::string_view, std::size_t> position;
  for (std::size_t i = 0; i < segments.size(); ++i) position[segments[i].id] = i;  // the last one counts

  std::optional<std::size_t> previous_end;
  for (const Chapter& chapter : chapters) {
    const auto start = position.find(chapter.start_segment_id);
    if (start == position.end())
      return std::unexpected(contract(fmt::format("missing start anchor {}", chapter.start_segment_id)));
    const auto end = position.find(chapter.end_segment_id);
    if (end == position.end())
      return std::unexpected(contract(fmt::format("missing end anchor {}", chapter.end_segment_id)));
    const std::size_t s = start->second;
    const std::size_t e = end->second;
    // Chapters must run forward without sharing a segment: after one covering segments 0 to 3 the
    // next may start at 4 or later, so gaps are allowed. A chapter of one segment has s equal to
    // e.
    const bool ordered = s <= e && (!previous_end || s > *previous_end);
    // Id, source and both times must be exactly what the anchors give: with start anchor s7 only
    // the id chapter-s7 passes.
    const bool fits = ordered && chapter.id == chapter_id_for(chapter.start_segment_id) &&
                      chapter.source == "generated" && chapter.start_ms == segments[s].start_ms &&
                      chapter.start_ms < chapter.end_ms && chapter.end_ms == segments[e].end_ms;
    if (!fits)
      return std::unexpected(
          contract(fmt::format("chapter {} does not match transcript anchors", chapter.id)));
    previous_end = e;
  }
  return {};
}

// The new chapters carrying the extra keys that stored chapters of the same id had.
std::vector<Chapter> with_kept_keys(std::span<const Chapter> chapters, const Frontmatter& header) {
  std::map<std::string, ExtraMap> kept;
  // A stored list that does not decode counts as empty, so its extra keys are not carried over.
  for (const Chapter& stored : chapters_of(header).value_or(std::vector<Chapter>{}))
    kept[stored.id] = stored.other;
  std::vector<Chapter> merged(chapters.begin(), chapters.end());
  for (Chapter& chapter : merged) {
    const auto found = kept.find(chapter.id);
    if (found == kept.end()) continue;
    ExtraMap other = found->second;
    // The stored keys are the base and the new chapter's own keys are set over them.
    for (const yaml::Entry& entry : chapter.other) set_extra_key(other, entry.key, entry.value);
    chapter.other = std::move(other);
  }
  return merged;
}

}  // namespace

std::optional<Chapter> Chapter::from_yaml(const yaml::Node& node) {
  if (!node.is_mapping()) return std::nullopt;
  Chapter chapter;
  std::array<bool, kNamedKeys.size()> seen{};
  for (const yaml::Entry& entry : node.entries()) {
    const std::optional<std::string_view> name = entry.key.as_string();
    std::size_t key = kNamedKeys.size();
    for (std::size_t i = 0; name && i < kNamedKeys.size(); ++i)
      if (*name == kNamedKeys[i]) key = i;
    if (key == kNamedKeys.size()) {
      // Unknown keys are kept in their order, and to_yaml writes them back after the named ones.
      chapter.other.push_back(entry);
      continue;
    }
    // A repeated named key or a value of the wrong type rejects the whole chapter, as does a named
    // key that is absent.
    if (seen[key] || !read_named(chapter, key, entry.value)) return std::nullopt;
    seen[key] = true;
  }
  for (const bool present : seen)
    if (!present) return std::nullopt;
  return chapter;
}

yaml::Node Chapter::to_yaml() const {
  std::vector<yaml::Entry> entries = {
      {text_key("id"), yaml::Node::string(id)},
      {text_key("title"), yaml::Node::string(title)},
      {text_key("start_segment_id"), yaml::Node::string(start_segment_id)},
      {text_key("end_segment_id"), yaml::Node::string(end_segment_id)},
      {text_key("start_ms"), yaml::Node::unsigned_integer(start_ms)},
      {text_key("end_ms"), yaml::Node::unsigned_integer(end_ms)},
      {text_key("source"), yaml::Node::string(source)},
  };
  entries.insert(entries.end(), other.begin(), other.end());
  return yaml::Node::mapping(std::move(entries));
}

std::string chapter_id_for(std::string_view start_segment_id) {
  return fmt::format("chapter-{}", start_segment_id);
}

std::optional<std::vector<Chapter>> chapters_of(const Frontmatter& header) {
  const yaml::Node* value = find_extra_key(header.extra, kChaptersKey);
  if (value == nullptr || !value->is_sequence()) return std::nullopt;
  std::vector<Chapter> chapters;
  for (const yaml::Node& item : value->items()) {
    std::optional<Chapter> chapter = Chapter::from_yaml(item);
    if (!chapter) return std::nullopt;
    chapters.push_back(std::move(*chapter));
  }
  return chapters;
}

std::expected<bool, VaultError> save_chapters(Vault& vault, std::string_view note_id,
                                              std::span<const Chapter> chapters) {
  const std::shared_ptr<NoteLock> lock = vault.note_lock(note_id);
  // Held until return, so a writer using the same note lock cannot change the note between the
  // read and the index update. Being declared after the shared pointer, the guard unlocks before
  // that pointer lets go of the lock.
  std::lock_guard guard(*lock);
  auto note = read_indexed_note(vault, note_id);
  if (!note) return std::unexpected(std::move(note.error()));
  auto segments = read_transcript_segments(vault, note_id);
  if (!segments) return std::unexpected(std::move(segments.error()));
  // This comes before the empty case below, so even clearing the chapters needs a transcript.
  if (!*segments) return std::unexpected(contract("note has no transcript sidecar"));
  if (auto checked = check_against(chapters, **segments); !checked)
    return std::unexpected(std::move(checked.error()));

  Frontmatter& header = note->frontmatter;
  // Copied before the edit because the result tells whether the extra keys changed; the file is
  // written and indexed either way.
  const ExtraMap before = header.extra;
  if (chapters.empty()) {
    remove_extra_key(header.extra, text_key(kChaptersKey));
  } else {
    std::vector<yaml::Node> items;
    for (const Chapter& chapter : with_kept_keys(chapters, header)) items.push_back(chapter.to_yaml());
    set_extra_key(header.extra, text_key(kChaptersKey), yaml::Node::sequence(std::move(items)));
  }

  if (auto written = write_note_file(note->path, header, note->body); !written)
    return std::unexpected(std::move(written.error()));
  const std::string transcript = split_transcript_section(note->body).value_or("");
  // The index follows the file: if indexing fails, the error is returned although the file already
  // holds the new chapters.
  if (auto indexed = index_note(vault, note->path, header, note->body, transcript); !indexed)
    return std::unexpected(std::move(indexed.error()));
  return header.extra != before;
}

}  // namespace kelvanto::vault
