/*
 * Makes the names and path strings used for note files, and writes notes to disk. A title becomes
 * a slug, a start time becomes a stamp, and unique_note_file_name joins the two, adding a number
 * until the name is free. write_note_file renders the header, joins it to the body and hands the
 * text to the atomic writer. The functions share no state; apart from the name look-up and the
 * write, they work on their arguments alone.
 */
#include "kelvanto/vault/note_files.hpp"

#include <fmt/format.h>

#include <system_error>
#include <vector>

#include "kelvanto/base/atomic_file.hpp"
#include "kelvanto/base/unicode.hpp"
#include "kelvanto/platform/file_sync.hpp"
#include "kelvanto/vault/fences.hpp"
#include "kelvanto/vault/note_body.hpp"

namespace kelvanto::vault {
namespace {

// Components as a path library without "." and empty elements sees them: "a//b/./c/" is a, b, c.
std::vector<std::string> components(const std::filesystem::path& path) {
  std::vector<std::string> parts;
  for (const std::filesystem::path& part : path) {
    const std::string& text = part.native();
    // A leading "." is kept, so "./a" and "a" give different lists. The empty element comes from a
    // trailing slash.
    if (text.empty() || (text == "." && !parts.empty())) continue;
    parts.push_back(text);
  }
  return parts;
}

std::string join_slash(const std::vector<std::string>& parts, std::size_t from) {
  std::string joined;
  for (std::size_t i = from; i < parts.size(); ++i) {
    const bool root = parts[i] == "/";
    // The root already ends with a slash, so "/", "a", "b" gives "/a/b" and not "//a/b".
    if (!joined.empty() && !joined.ends_with('/')) joined += '/';
    joined += root ? "/" : base::unicode::to_valid_utf8(parts[i]);
  }
  return joined;
}

bool is_ascii_alnum(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// The bare name counts as well as the .md file, so a folder called like the note also blocks the
// name.
bool name_taken(const std::filesystem::path& folder, const std::string& candidate) {
  std::error_code error;
  // A failed look-up counts as free, as a missing file does.
  return std::filesystem::exists(folder / (candidate + ".md"), error) ||
         std::filesystem::exists(folder / candidate, error);
}

}  // namespace

std::filesystem::path draft_path(const std::filesystem::path& root, std::string_view draft_id) {
  return root / ".kelvanto" / "captures" / (std::string(draft_id) + ".md");
}

std::filesystem::path contact_path(const std::filesystem::path& root, std::string_view slug) {
  return root / "contacts" / (std::string(slug) + ".md");
}

std::string path_to_slash_string(const std::filesystem::path& relative) {
  return join_slash(components(relative), 0);
}

std::string rel_path_string(const std::filesystem::path& note_path, const std::filesystem::path& target) {
  const std::filesystem::path folder = note_path.parent_path();
  if (!folder.empty()) {
    const std::vector<std::string> base = components(folder);
    const std::vector<std::string> full = components(target);
    // Whole components are compared, so the folder /v/notes does not match /v/notes-old/x. With
    // the note /v/m/a.md, the target /v/m/audio/x.wav becomes "./audio/x.wav". The size test comes
    // first because std::equal would otherwise read past the end of the shorter list.
    if (full.size() >= base.size() && std::equal(base.begin(), base.end(), full.begin())) {
      return "./" + join_slash(full, base.size());
    }
  }
  // A target outside the note's folder keeps its path as given; no ".." steps are made.
  return target.string();
}

// Each run of other characters becomes one hyphen: "Q3: Plan & Review!" gives "q3-plan-review".
// Letters outside ASCII count as separators too. Each pass adds at most one ASCII byte, so the
// length limit holds exactly and the cut cannot split a character.
std::string slugify(std::string_view text) {
  std::string slug;
  std::size_t pos = 0;
  while (slug.size() < kMaxSlugLength) {
    const std::optional<char32_t> c = base::unicode::next_scalar(text, pos);
    if (!c) break;
    if (is_ascii_alnum(*c)) {
      const char ascii = static_cast<char>(*c);
      slug += (ascii >= 'A' && ascii <= 'Z') ? static_cast<char>(ascii - 'A' + 'a') : ascii;
    } else if (!slug.empty() && !slug.ends_with('-')) {
      slug += '-';
    }
  }
  const std::size_t first = slug.find_first_not_of('-');
  // Hyphens are added only after another character, so this case means that the slug is empty.
  if (first == std::string::npos) return "untitled";
  return slug.substr(first, slug.find_last_not_of('-') - first + 1);
}

NoteFileSlug note_file_slug(std::string_view title, base::UtcInstant started_at) {
  const std::string_view trimmed = base::unicode::trim(title);
  if (trimmed.empty()) return NoteFileSlug{default_note_title(started_at), "recording"};
  return NoteFileSlug{std::string(trimmed), slugify(trimmed)};
}

// The stamp is in UTC, so it does not depend on the machine's time zone; 7 March 2025, 09:05 UTC
// gives "2025-03-07T0905".
std::string note_file_stamp(base::UtcInstant started_at) {
  const base::CivilDateTime utc = base::to_civil(started_at);
  return fmt::format("{:04}-{:02}-{:02}T{:02}{:02}", utc.date.year, utc.date.month, utc.date.day, utc.hour,
                     utc.minute);
}

std::string unique_note_file_name(const std::filesystem::path& folder, std::string_view stamp,
                                  std::string_view slug, std::optional<std::string_view> current_name) {
  std::string candidate = fmt::format("{}-{}", stamp, slug);
  for (std::uint64_t n = 2;; ++n) {
    // The note's own name is tested first: its file exists and would otherwise count as taken,
    // moving the note to a numbered name. If the plain name and "-2" belong to others, the result
    // ends in "-3".
    if ((current_name && candidate == *current_name) || !name_taken(folder, candidate)) return candidate;
    candidate = fmt::format("{}-{}-{}", stamp, slug, n);
  }
}

// Header and text are complete before the file is touched, so a rendering or joining error leaves
// the existing note as it was.
std::expected<void, VaultError> write_note_file(const std::filesystem::path& path,
                                                const Frontmatter& frontmatter, std::string_view body) {
  if (const std::filesystem::path parent = path.parent_path(); !parent.empty()) {
    std::error_code error;
    std::filesystem::create_directories(parent, error);
    if (error) return std::unexpected(VaultError::io(base::IoError{error}));
  }
  auto header = render_frontmatter(frontmatter);
  if (!header) return std::unexpected(std::move(header.error()));

  auto text = join_fences(*header, body, frontmatter.crlf);
  if (!text) return std::unexpected(std::move(text.error()));

  base::AtomicWriteOptions options;
  const std::string file_name =
      path.has_filename() ? base::unicode::to_valid_utf8(path.filename().native()) : "note";
  // The temporary name is the same for each write to this path, so two writes of one note must not
  // overlap; set_note_calendar holds the note's lock for this.
  options.temp_name = "." + file_name + ".tmp";
  options.sync = platform::full_sync;
  if (auto written = base::write_file_atomically(path, *text, options); !written) {
    return std::unexpected(VaultError::io(written.error()));
  }
  return {};
}

}  // namespace kelvanto::vault
