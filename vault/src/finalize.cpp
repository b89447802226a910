/*
 * Turns a draft recording into a meeting note. `finalize_draft` checks the draft, settles which
 * note id it keeps, moves the capture folder to a free name under the year and month, writes the
 * note beside it, indexes it and then removes the placeholder. The id comes from the placeholder
 * if it parses, else from its index row, else it is new. The draft's lock is held from settling
 * the id onwards, and the naming mutex from choosing the name until the note file is written;
 * failures after that no longer undo the move.
 */
#include "kelvanto/vault/finalize.hpp"

#include <fcntl.h>
#include <fmt/format.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <system_error>

#include "kelvanto/base/log.hpp"
#include "kelvanto/vault/drafts.hpp"
#include "kelvanto/vault/index_entry.hpp"
#include "kelvanto/vault/live_partial.hpp"
#include "kelvanto/vault/note.hpp"
#include "kelvanto/vault/note_body.hpp"
#include "kelvanto/vault/note_files.hpp"
#include "kelvanto/vault/summary_merge.hpp"
#include "kelvanto/vault/topic_edits.hpp"
#include "kelvanto/vault/vault.hpp"
#include "kelvanto/vault/vault_layout.hpp"
#include "summary_merge_note.hpp"

namespace kelvanto::vault {

namespace fs = std::filesystem;
namespace yaml = base::yaml;

namespace {

constexpr std::string_view kLogTarget = "kelvanto_vault::vault";
// How often a name taken between choosing it and moving the folder there is chosen anew.
constexpr int kRenameAttempts = 16;

// A draft id names one entry of the captures folder and nothing else.
bool is_plain_name(std::string_view id) {
  // The id is joined to a path: ".." or "a/b" would lead away from the draft's own folder, an
  // empty id would name the captures folder itself, and a NUL would cut the name short in system
  // calls.
  return !id.empty() && id != "." && id != ".." && id.find('/') == std::string_view::npos &&
         id.find('\0') == std::string_view::npos;
}

// rename(2) that fails with EEXIST instead of replacing whatever is at `to` (an empty folder
// would otherwise be replaced silently).
std::error_code rename_no_replace(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  // EINVAL can mean that the file system does not take the flag, and ENOSYS that the kernel lacks
  // the call. Other errors, EEXIST among them, are the real answer and go back to the caller.
  if (errno != EINVAL && errno != ENOSYS) return std::error_code(errno, std::system_category());
  // File systems without the flag: the check and the rename are not one step there.
  std::error_code error;
  // `symlink_status` does not follow links, so a dangling link at `to` counts as taken. A check
  // that fails does too, as its type is then not `not_found`.
  if (fs::symlink_status(to, error).type() != fs::file_type::not_found)
    return std::make_error_code(std::errc::file_exists);
  if (std::rename(from.c_str(), to.c_str()) == 0) return {};
  return std::error_code(errno, std::system_category());
}

std::string month_folder_name(unsigned month) {
  return fmt::format("{:02}", month);
}

double rounded_rms(float value) {
  const double widened = static_cast<double>(value);
  if (std::isnan(widened)) return widened;
  // Keeps four decimals: 0.123456 becomes 1234.56, then 1235, then 0.1235.
  return std::round(widened * 10000.0) / 10000.0;
}

std::uint64_t duration_seconds(base::UtcInstant started, base::UtcInstant ended) {
  if (ended <= started) return 0;
  std::int64_t seconds = ended.seconds - started.seconds;
  // Whole seconds are rounded down: from 10.9 s to 12.1 s the difference of 2 drops to 1. The
  // early return keeps the result from going below zero before the cast.
  if (ended.nanos < started.nanos) --seconds;
  return static_cast<std::uint64_t>(seconds);
}

// Tags first, then each manual topic not already among them (ASCII letters folded).
std::vector<std::string> tags_with_topics(std::vector<std::string> tags,
                                          const std::vector<std::string>& topics) {
  for (const std::string& topic : topics) {
    bool present = false;
    // Topics added in earlier rounds are compared too, so "Budget" and "budget" add one tag, while
    // repeats already in `tags` stay.
    for (const std::string& tag : tags) present = present || equals_ascii_fold(tag, topic);
    if (!present) tags.push_back(topic);
  }
  return tags;
}

// Where the note id came from. With `minted`, `finalize_draft` leaves any placeholder file in
// place.
enum class IdentitySource { draft, index, minted };

struct Identity {
  std::string id;
  IdentitySource source = IdentitySource::minted;
};

// An absent placeholder gets a new id at once, without asking the index; only one that exists but
// cannot be read as a note is looked up by its path relative to the vault.
Identity draft_identity(Vault& vault, const fs::path& draft_note, std::string_view draft_id,
                        base::IdSource& ids) {
  std::error_code error;
  if (fs::symlink_status(draft_note, error).type() == fs::file_type::not_found)
    return Identity{ids.new_ulid(), IdentitySource::minted};
  auto note = read_note_file(draft_note);
  if (note) return Identity{note->frontmatter.id, IdentitySource::draft};

  std::optional<std::string> healed;
  {
    // The index lock covers just the lookup and is released before logging.
    LockedIndex index = vault.lock_index();
    if (auto found = index->id_for_rel_path(vault_rel_path(vault.root(), draft_note)))
      healed = std::move(*found);
  }
  if (healed) {
    base::log::warn(kLogTarget,
                    "placeholder note for draft {} failed to parse ({}); healed identity from index (id {})",
                    draft_id, note.error().message(), *healed);
    return Identity{std::move(*healed), IdentitySource::index};
  }
  base::log::warn(
      kLogTarget,
      "placeholder note for draft {} failed to parse ({}) and has no index row to heal from; minting a "
      "fresh note id",
      draft_id, note.error().message());
  return Identity{ids.new_ulid(), IdentitySource::minted};
}

// The row the index would give back for `entry`.
NoteRow row_of_entry(NoteIndexEntry entry, base::UtcInstant started_at) {
  NoteRow row;
  row.id = std::move(entry.id);
  row.title = std::move(entry.title);
  row.started_at = started_at;
  row.duration_seconds = entry.duration_seconds;
  row.rel_path = std::move(entry.rel_path);
  row.audio_rel = std::move(entry.audio_rel);
  row.transcript_rel = std::move(entry.transcript_rel);
  row.has_transcript = row.transcript_rel.has_value();
  row.summary_line = std::move(entry.summary_line);
  row.participants = std::move(entry.participants);
  row.tags = std::move(entry.tags);
  row.speaker_count = entry.speaker_count;
  row.processing_status = std::move(entry.processing_status);
  return row;
}

}  // namespace

// The system peak needs a system lane, and the silent flag is written only when true, so a reader
// must take a missing key as "not reported" rather than as zero.
yaml::Node capture_health_value(const CaptureHealth& health) {
  std::vector<yaml::Entry> entries;
  entries.push_back({text_key("mic_peak_rms"), yaml::Node::floating(rounded_rms(health.mic_peak_rms))});
  if (health.has_system_lane)
    entries.push_back(
        {text_key("system_peak_rms"), yaml::Node::floating(rounded_rms(health.system_peak_rms))});
  if (health.system_lane_silent)
    entries.push_back({text_key("system_lane_silent"), yaml::Node::boolean(true)});
  const auto lost = [&](std::string_view key, const std::optional<std::uint64_t>& at) {
    // The optional is tested, not the number, so a lane lost at 0 ms is still written.
    if (at) entries.push_back({text_key(key), yaml::Node::integer(static_cast<std::int64_t>(*at))});
  };
  lost("mic_lane_lost_at_ms", health.mic_lost_at_ms);
  lost("system_lane_lost_at_ms", health.system_lost_at_ms);
  return yaml::Node::mapping(std::move(entries));
}

std::expected<FinalizedNote, VaultError> finalize_draft(Vault& vault, DraftFinalization request,
                                                        base::IdSource& ids) {
  const NoteFileSlug slug = note_file_slug(request.title, request.started_at);
  const std::string stamp = note_file_stamp(request.started_at);

  const base::CivilDateTime start = base::to_civil(request.started_at);
  const fs::path month_folder = meetings_dir(vault.root()) / fmt::format("{:04}", start.date.year) /
                                month_folder_name(start.date.month);
  std::error_code error;
  if (!is_plain_name(request.draft_id)) return std::unexpected(VaultError::draft_not_found(request.draft_id));
  const fs::path capture_folder = draft_recording_dir(vault.root(), request.draft_id);
  if (!fs::is_directory(capture_folder, error))
    return std::unexpected(VaultError::draft_not_found(request.draft_id));
  // The note, and the month's folder, are written into the space the draft set aside.
  release_draft_reserve(vault.root(), request.draft_id);
  fs::create_directories(month_folder, error);
  if (error) return std::unexpected(VaultError::io(base::IoError{error}));

  const std::shared_ptr<NoteLock> lock = vault.note_lock(request.draft_id);
  // Held to the end, so that others taking this draft's lock cannot change the placeholder between
  // reading it here and removing it below.
  std::lock_guard guard(*lock);

  const fs::path draft_note = draft_path(vault.root(), request.draft_id);
  const Identity identity = draft_identity(vault, draft_note, request.draft_id, ids);

  std::vector<std::string> topics;
  std::optional<std::string> draft_body;
  std::optional<yaml::Node> action_items;  // those typed in the live view
  // A placeholder that cannot be read does not stop the work: its topics, body and action items
  // are then left out.
  if (auto draft = read_note_file(draft_note)) {
    topics = manual_topics_of(draft->frontmatter);
    draft_body = std::move(draft->body);
    if (const yaml::Node* items = find_extra_key(draft->frontmatter.extra, kActionItemsKey))
      action_items = *items;
  }
  std::vector<std::string> tags = tags_with_topics(std::move(request.tags), topics);

  // Done while the folder still has its capture path. A file that was never there is no error, and
  // a failed removal is only logged.
  fs::remove(capture_folder / kLivePartialsFileName, error);
  if (error)
    base::log::warn(kLogTarget, "failed to clear provisional partials for {}: {}", request.draft_id,
                    VaultError::io(base::IoError{error}).message());

  // From the choice of the name until the note file exists, no rename may pick the same one.
  std::unique_lock naming(vault.note_locks().naming_mutex());
  std::string base_name = unique_note_file_name(month_folder, stamp, slug.slug, std::nullopt);
  for (int attempt = 1;; ++attempt) {
    const std::error_code moved = rename_no_replace(capture_folder, month_folder / base_name);
    if (!moved) break;
    const bool taken = moved == std::errc::file_exists || moved == std::errc::directory_not_empty;
    // Only a taken name is worth another try. A name lost on attempt 1 is chosen anew, while on
    // attempt 16 the error is returned with the capture folder still in place.
    if (!taken || attempt == kRenameAttempts) return std::unexpected(VaultError::io(base::IoError{moved}));
    base_name = unique_note_file_name(month_folder, stamp, slug.slug, std::nullopt);
  }
  const fs::path side_folder = month_folder / base_name;
  const fs::path note_path = month_folder / (base_name + ".md");

  Frontmatter header;
  header.id = identity.id;
  header.title = slug.title;
  header.started_at = request.started_at;
  header.ended_at = request.ended_at;
  header.duration_seconds = duration_seconds(request.started_at, request.ended_at);
  // Looked up in the moved folder, as the link must be relative to the final note. If both files
  // exist, audio.flac wins.
  for (std::string_view name : {"audio.flac", "audio.wav"}) {
    if (fs::is_regular_file(side_folder / name, error)) {
      header.audio = rel_path_string(note_path, side_folder / name);
      break;
    }
  }
  if (!header.audio)
    base::log::warn(
        kLogTarget,
        "finalize for draft {} found no recording audio in {}; writing note with no audio reference",
        request.draft_id, side_folder.string());
  header.app = AppMeta{request.app_version, std::nullopt};
  header.tags = std::move(tags);
  // The topics are already among the tags; the separate key records which of them were manual.
  if (!topics.empty()) set_manual_topics_key(header, topics);
  set_extra_key(header.extra, text_key("processing_status"),
                yaml::Node::string(std::string(kTranscribingStatus)));
  if (request.source_app)
    set_extra_key(header.extra, text_key("source_app"), yaml::Node::string(*request.source_app));
  if (request.capture_health)
    set_extra_key(header.extra, text_key("capture_health"), capture_health_value(*request.capture_health));
  if (action_items) set_extra_key(header.extra, text_key(kActionItemsKey), std::move(*action_items));

  const std::string body = render_note_body(
      draft_body ? std::optional<std::string_view>(*draft_body) : std::nullopt, std::nullopt, std::nullopt);
  if (auto written = write_note_file(note_path, header, body); !written) {
    // Without its note the recording goes back beside the draft, whose audio link holds again.
    if (const std::error_code back = rename_no_replace(side_folder, capture_folder))
      base::log::error(kLogTarget, "draft {} made no note and its recording stays at {}: {}",
                       request.draft_id, side_folder.string(), base::IoError{back}.message());
    return std::unexpected(std::move(written.error()));
  }
  // The folder and the note now both exist under this name, so another rename may choose its own
  // while this note is indexed.
  naming.unlock();
  auto indexed = index_note(vault, note_path, header, body, "");

  // Runs even when indexing failed, because the note file now holds the id. With a minted id there
  // was no placeholder, or one that could not be read, and that file is kept.
  if (identity.source != IdentitySource::minted) {
    fs::remove(draft_note, error);
    if (error)
      base::log::warn(kLogTarget, "failed to remove reconciled placeholder note for {}: {}", request.draft_id,
                      base::IoError{error}.message());
  }
  if (!indexed) {
    base::log::error(kLogTarget, "note {} at {} is written but not indexed ({}); the next rescan indexes it",
                     header.id, note_path.string(), indexed.error().message());
    // The row is derived from the same header and body that were written, so the caller gets the
    // note's details along with the index error.
    return FinalizedNote{
        row_of_entry(derive_index_entry(vault.root(), note_path, header, body, ""), header.started_at),
        std::move(indexed.error())};
  }
  auto row = read_back_row(vault, header.id);
  if (!row) return std::unexpected(std::move(row.error()));
  return FinalizedNote{std::move(*row), std::nullopt};
}

}  // namespace kelvanto::vault
