#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "kelvanto/base/rfc3339.hpp"
#include "kelvanto/vault/error.hpp"
#include "kelvanto/vault/frontmatter.hpp"

// Where note files live in the vault, how they are named, and how they are written so that a
// reader sees either the old file or the new one.
namespace kelvanto::vault {

// Slugs hold at most this many characters.
inline constexpr std::size_t kMaxSlugLength = 60;

// <root>/.kelvanto/captures/<draft id>.md: the draft note of a recording.
std::filesystem::path draft_path(const std::filesystem::path& root, std::string_view draft_id);
// <root>/contacts/<slug>.md
std::filesystem::path contact_path(const std::filesystem::path& root, std::string_view slug);

// A relative path's components joined with "/", invalid UTF-8 replaced: the vault-relative form
// stored in the index and used as a lock key.
std::string path_to_slash_string(const std::filesystem::path& relative);

// "./" and the target's path relative to the note's folder ("./<draft id>/audio.flac"); the
// target's own text when the note has no folder or the target is not under it.
std::string rel_path_string(const std::filesystem::path& note_path, const std::filesystem::path& target);

// Lower-case ASCII letters and digits, other characters folded into single "-", at most 60
// characters, no "-" at either end; "untitled" when nothing remains.
std::string slugify(std::string_view text);

struct NoteFileSlug {
  std::string title;  // the trimmed title, or the default title when it was blank
  std::string slug;   // "recording" for a blank title
};
NoteFileSlug note_file_slug(std::string_view title, base::UtcInstant started_at);

// The start time in UTC as "%Y-%m-%dT%H%M" (2025-03-05T1407).
std::string note_file_stamp(base::UtcInstant started_at);

// "<stamp>-<slug>", or with "-2", "-3", … when `<folder>/<name>.md` or the side folder
// `<folder>/<name>` exists. The caller's own current name counts as free. Without ".md".
std::string unique_note_file_name(const std::filesystem::path& folder, std::string_view stamp,
                                  std::string_view slug, std::optional<std::string_view> current_name);

// Writes "---\n", the header, "---\n" and the body through the hidden sibling ".<name>.tmp",
// flushed to the device before it is renamed over `path`. On failure the old file stays as it
// was and no temporary file is left behind.
std::expected<void, VaultError> write_note_file(const std::filesystem::path& path,
                                                const Frontmatter& frontmatter, std::string_view body);

}  // namespace kelvanto::vault
