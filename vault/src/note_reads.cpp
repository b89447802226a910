#include "kelvanto/vault/note_reads.hpp"

#include "kelvanto/base/unicode.hpp"
#include "kelvanto/vault/note_body.hpp"

namespace kelvanto::vault {

std::optional<std::string> manual_notes_of(std::string_view body) {
  const std::optional<std::size_t> heading = find_heading(body, kMyNotesHeading);
  if (!heading) return std::nullopt;
  const std::size_t start = *heading + kMyNotesHeading.size();
  const std::optional<std::size_t> end = next_section_start(body, start);
  std::string_view content = body.substr(start, end ? *end - start : std::string_view::npos);
  // Only line breaks go: leading spaces of the first line are the user's indentation.
  const std::size_t first = content.find_first_not_of("\r\n");
  if (first == std::string_view::npos) return std::nullopt;
  content = content.substr(first, content.find_last_not_of("\r\n") - first + 1);
  return std::string(content);
}

bool apply_note_calendar(Frontmatter& header, const std::optional<base::yaml::Node>& calendar,
                         std::optional<std::string_view> event_title) {
  const base::yaml::Node key = base::yaml::Node::string("calendar");
  if (!calendar) return remove_extra_key(header.extra, key).has_value();

  bool changed = false;
  const base::yaml::Node* current = find_extra_key(header.extra, "calendar");
  if (current == nullptr || !(*current == *calendar)) {
    set_extra_key(header.extra, key, *calendar);
    changed = true;
  }
  if (event_title) {
    const std::string_view title = base::unicode::trim(*event_title);
    if (!title.empty() && title != header.title && is_placeholder_title(header.title)) {
      header.title = std::string(title);
      changed = true;
    }
  }
  return changed;
}

}  // namespace kelvanto::vault
