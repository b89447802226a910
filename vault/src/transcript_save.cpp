/*
 * Stores a finished transcript in a note, or records that transcription failed, while keeping what
 * was entered by hand. Both paths take the note's lock, find the note through the index, change
 * its header and body in memory, write the note file and then index it. Saving first writes the
 * transcript document to a folder beside the note, and can merge a generated summary into the
 * header. It ends by reading the fresh index row back for the caller.
 */
#include "kelvanto/vault/transcript_save.hpp"

#include <algorithm>
#include <mutex>
#include <system_error>

#include "kelvanto/base/atomic_file.hpp"
#include "kelvanto/base/file_read.hpp"
#include "kelvanto/base/sha256.hpp"
#include "kelvanto/base/unicode.hpp"
#include "kelvanto/vault/action_items.hpp"
#include "kelvanto/vault/finalize.hpp"
#include "kelvanto/vault/index_entry.hpp"
#include "kelvanto/vault/note.hpp"
#include "kelvanto/vault/note_body.hpp"
#include "kelvanto/vault/note_files.hpp"
#include "kelvanto/vault/summary_merge.hpp"
#include "kelvanto/vault/transcript.hpp"
#include "kelvanto/vault/vault.hpp"
#include "summary_merge_note.hpp"

namespace kelvanto::vault {

namespace yaml = base::yaml;

namespace {

// An entry that is not a mapping, such as a plain string, has nowhere to carry the mark and so is
// not manual.
bool is_manual(const yaml::Node& entry) {
  if (!entry.is_mapping()) return false;
  const yaml::Node* source = entry.find("source");
  return source != nullptr && source->as_string() == "manual";
}

// Items are matched by their normalized text alone, so two entries with the same text match even
// if their other keys differ.
std::string entry_key(const yaml::Node& entry) {
  const yaml::Node* text = entry.is_mapping() ? entry.find("text") : nullptr;
  const std::optional<std::string_view> value = text ? text->as_string() : std::nullopt;
  return normalize_item_key(value.value_or(""));
}

// The participant's trimmed name and each of its words.
std::vector<std::string> participant_names(const std::vector<std::string>& participants) {
  std::vector<std::string> names;
  for (const std::string& participant : participants) {
    const std::string_view name = base::unicode::trim(participant);
    if (name.empty()) continue;
    // " Ana Maria " yields "Ana Maria", "Ana" and "Maria". A one-word name goes in twice, which
    // does no harm in a list that is only searched.
    names.emplace_back(name);
    std::string word;
    std::size_t pos = 0;
    while (true) {
      const std::size_t start = pos;
      const std::optional<char32_t> c = base::unicode::next_scalar(name, pos);
      // The end of the name closes a word just as white space does; without that the last word
      // would be lost.
      if (!c || base::unicode::is_white_space(*c)) {
        if (!word.empty()) names.push_back(std::move(word));
        // A moved-from string holds an unspecified value, so it is cleared before the next word is
        // gathered.
        word.clear();
        if (!c) break;
        continue;
      }
      word.append(name.substr(start, pos - start));
    }
  }
  return names;
}

// The whole text must equal a name: with "Ana" in the list, "ana" matches and "ana-budget" does
// not. Only ASCII letters fold, so accented letters must agree in case.
bool names_participant(std::string_view text, const std::vector<std::string>& names) {
  const std::string_view trimmed = base::unicode::trim(text);
  return !trimmed.empty() && std::ranges::any_of(names, [&](const std::string& name) {
    return equals_ascii_fold(trimmed, name);
  });
}

// Applies a generated summary to the header and returns the upper part of the new body.
std::string merge_summary(Frontmatter& header, const MeetingSummary& summary, std::string_view note_id,
                          base::Clock& clock, base::IdSource& ids) {
  const yaml::Node* type_source = find_extra_key(header.extra, "meeting_type_source");
  // Worked out before the loop below rewrites header.extra. When it is set, the type and its
  // source are both skipped, so the two stay a matching pair.
  const bool manual_meeting_type = type_source != nullptr && type_source->as_string() == "manual";

  if (summary.title) {
    const std::string_view title = base::unicode::trim(*summary.title);
    // A generated title replaces only a placeholder; a title that is already a real one stays.
    if (!title.empty() && is_placeholder_title(header.title)) header.title = std::string(title);
  }

  const std::vector<std::string> names = participant_names(header.participants);
  // Tags already in the header are filtered too, so a participant's name stored as a tag earlier
  // goes away on this merge.
  std::erase_if(header.tags, [&](const std::string& tag) { return names_participant(tag, names); });
  for (const std::string& tag : summary.tags) {
    const std::string_view trimmed = base::unicode::trim(tag);
    if (trimmed.empty() || names_participant(trimmed, names)) continue;
    // The search covers tags added in earlier rounds of this loop, so repeats within the summary
    // are dropped as well. The first spelling stays.
    if (std::ranges::any_of(header.tags, [&](const std::string& t) { return equals_ascii_fold(t, trimmed); }))
      continue;
    header.tags.emplace_back(trimmed);
  }

  bool summary_has_items = false;
  for (const yaml::Entry& entry : summary.extra) {
    const std::optional<std::string_view> name = entry.key.as_string();
    // A key that is not a string gives an empty optional, which equals none of these names, so its
    // entry is copied over by the last branch.
    if (name == kActionItemsKey) {
      summary_has_items = true;
      std::vector<yaml::Node> kept =
          keep_manual_entries(find_extra_key(header.extra, kActionItemsKey), &entry.value);
      set_extra_key(header.extra, entry.key, yaml::Node::sequence(std::move(kept)));
    } else if ((name == "meeting_type" || name == "meeting_type_source") && manual_meeting_type) {
      continue;
    } else {
      set_extra_key(header.extra, entry.key, entry.value);
    }
  }
  // A summary that does not mention action items still clears the earlier generated ones. Manual
  // entries and those that cannot be read as items remain, and the key goes if nothing is left.
  if (!summary_has_items && find_extra_key(header.extra, kActionItemsKey) != nullptr) {
    std::vector<yaml::Node> kept =
        keep_manual_entries(find_extra_key(header.extra, kActionItemsKey), nullptr);
    if (kept.empty()) {
      remove_extra_key(header.extra, text_key(kActionItemsKey));
    } else {
      set_extra_key(header.extra, text_key(kActionItemsKey), yaml::Node::sequence(std::move(kept)));
    }
  }

  for (yaml::Entry& entry : header.extra) {
    if (entry.key.as_string() != kActionItemsKey || !entry.value.is_sequence()) continue;
    normalize_action_items(entry.value.items(), note_id, clock.now_utc(), ids, OtherEntries::keep);
    if (entry.value.items().empty()) remove_extra_key(header.extra, text_key(kActionItemsKey));
    // The removal may have erased an element of the sequence being walked, so the loop must not go
    // on to another step.
    break;
  }
  return render_action_items_section(summary.body_md, find_extra_key(header.extra, kActionItemsKey));
}

}  // namespace

// Stored entries come first, kept if they are manual or cannot be read as an action item, so data
// of an unknown form is not lost. Readable incoming entries follow unless a manual one has the
// same key: stored manual A and generated B with incoming A and C give manual A, then C.
std::vector<yaml::Node> keep_manual_entries(const yaml::Node* stored, const yaml::Node* incoming) {
  std::vector<yaml::Node> kept;
  if (stored != nullptr && stored->is_sequence()) {
    for (const yaml::Node& entry : stored->items()) {
      if (is_manual(entry) || !ActionItem::from_yaml(entry)) kept.push_back(entry);
    }
  }
  std::vector<std::string> manual_keys;
  for (const yaml::Node& entry : kept) {
    if (ActionItem::from_yaml(entry)) manual_keys.push_back(entry_key(entry));
  }

  if (incoming == nullptr || !incoming->is_sequence()) return kept;
  for (const yaml::Node& entry : incoming->items()) {
    if (!ActionItem::from_yaml(entry)) continue;
    // Only keys of stored entries are checked, so two incoming items with the same text both stay.
    if (!manual_keys.empty() && std::ranges::find(manual_keys, entry_key(entry)) != manual_keys.end())
      continue;
    yaml::Node generated = entry;
    if (generated.is_mapping()) {
      // A generated item must not bring its own state. A "source" of "manual" let through here
      // would make the next merge keep the item as if entered by hand.
      for (std::string_view key : {"source", "done", "status"})
        remove_extra_key(generated.entries(), text_key(key));
    }
    kept.push_back(std::move(generated));
  }
  return kept;
}

// An unreadable file gets an empty hash. Comparing two identities therefore treats a file missing
// both times as unchanged, and one that has appeared in between as changed.
TranscriptIdentity transcript_identity(const std::filesystem::path& path) {
  auto bytes = base::read_whole_file(path);
  if (!bytes) return {path, {}};
  base::Sha256 hash;
  hash.update(*bytes);
  return {path, hash.finish_hex()};
}

// A note without a row is an empty optional here, whereas read_back_row turns that case into an
// error.
std::expected<std::optional<NoteRow>, VaultError> note_row(Vault& vault, std::string_view note_id) {
  LockedIndex index = vault.lock_index();
  return index->get_note(note_id);
}

std::expected<NoteRow, VaultError> save_transcript(Vault& vault, std::string_view note_id,
                                                   TranscriptSave save, base::Clock& clock,
                                                   base::IdSource& ids) {
  // The shared pointer is declared before the guard, so the guard unlocks while the mutex is still
  // alive.
  const std::shared_ptr<NoteLock> lock = vault.note_lock(note_id);
  std::lock_guard guard(*lock);
  // Compared under the note's lock, so another save of this note through the same lock cannot slip
  // in between the check and the write.
  if (save.unless_changed &&
      transcript_identity(save.unless_changed->path).sha256 != save.unless_changed->sha256)
    return std::unexpected(VaultError::transcript_changed(save.unless_changed->path));

  auto note = read_indexed_note(vault, note_id);
  if (!note) return std::unexpected(std::move(note.error()));

  // Dropping the extension names the folder after the note: standup.md gets the folder standup
  // next to it.
  const std::filesystem::path side_folder = std::filesystem::path(note->path).replace_extension();
  std::error_code error;
  std::filesystem::create_directories(side_folder, error);
  if (error) return std::unexpected(VaultError::io(base::IoError{error}));
  const std::filesystem::path transcript_path = side_folder / kTranscriptFileName;
  base::AtomicWriteOptions options;
  options.temp_name = "." + std::string(kTranscriptFileName) + ".tmp";
  // The document is written before the note, so a failure here returns with the note still as it
  // was.
  if (auto written = base::write_file_atomically(transcript_path, save.document, options); !written)
    return std::unexpected(VaultError::io(written.error()));

  Frontmatter& header = note->frontmatter;
  // Keys another program put in the mapping stay with it.
  ExtraMap transcript_keys;
  if (header.transcript) {
    if (auto* structured = std::get_if<TranscriptRef::Structured>(&header.transcript->form))
      transcript_keys = std::move(structured->extra);
  }
  header.transcript = TranscriptRef{TranscriptRef::Structured{
      rel_path_string(note->path, transcript_path), save.model, save.language, std::move(transcript_keys)}};
  if (header.app) header.app->model = save.model;

  std::optional<std::string> upper;
  if (save.summary) upper = merge_summary(header, *save.summary, note_id, clock, ids);
  // Set after the merge because the summary's extra keys are copied into the header and could
  // include this one.
  set_extra_key(header.extra, text_key("processing_status"),
                yaml::Node::string(std::string(kTranscribedStatus)));

  const std::string body = render_note_body(note->body, save.transcript_md, upper);
  if (auto written = write_note_file(note->path, header, body); !written)
    return std::unexpected(std::move(written.error()));
  if (auto indexed = index_note(vault, note->path, header, body, save.transcript_plain); !indexed)
    return std::unexpected(std::move(indexed.error()));
  return read_back_row(vault, header.id);
}

std::expected<void, VaultError> mark_transcription_failed(Vault& vault, std::string_view note_id,
                                                          std::string_view message) {
  const std::shared_ptr<NoteLock> lock = vault.note_lock(note_id);
  std::lock_guard guard(*lock);
  auto note = read_indexed_note(vault, note_id);
  if (!note) return std::unexpected(std::move(note.error()));
  Frontmatter& header = note->frontmatter;
  const yaml::Node* status = find_extra_key(header.extra, "processing_status");
  // Only a note still being transcribed can fail. Otherwise the call succeeds without writing, so
  // a late failure report does not undo the status save_transcript has set.
  if (status == nullptr || status->as_string() != kTranscribingStatus) return {};
  set_extra_key(header.extra, text_key("processing_status"),
                yaml::Node::string(std::string(kTranscriptionFailedStatus)));

  const std::optional<std::string> transcript = split_transcript_section(note->body);
  std::string body = note->body;
  // The failure line replaces a missing section or the pending placeholder. A transcript already
  // there keeps its text, and only the status in the header changes.
  if (!transcript || *transcript == kTranscriptPendingPlaceholder) {
    // One line, whatever the message holds.
    std::string reason;
    // Trimming first keeps outer line breaks from turning into spaces. Inside, each break
    // character becomes one space, so "a\r\nb" gives two between the letters.
    for (char c : base::unicode::trim(message)) reason += c == '\n' || c == '\r' ? ' ' : c;
    const std::string line =
        reason.empty() ? std::string("_Transcription failed._") : "_Transcription failed: " + reason + "_";
    body = render_note_body(note->body, line, std::nullopt);
  }
  if (auto written = write_note_file(note->path, header, body); !written) return written;
  return index_note(vault, note->path, header, body, "");
}

}  // namespace kelvanto::vault
