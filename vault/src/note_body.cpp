#include "kelvanto/vault/note_body.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <vector>

#include "kelvanto/base/unicode.hpp"
#include "kelvanto/platform/local_time.hpp"

namespace kelvanto::vault {
namespace {

constexpr std::array kSectionEnds = {kActionItemsHeading, kDecisionsHeading, kTranscriptHeading};

// The sections of the part above the transcript; `user` is text the program did not write.
enum class Part { user, summary, my_notes, action_items, decisions };

struct BodyPart {
  Part kind;
  std::string_view text;
};

bool starts_with_ascii_ci(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  return std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(a) == lower(b);
  });
}

// Makes non-empty text end with an empty line.
void end_with_empty_line(std::string& text) {
  if (text.empty() || text.ends_with("\n\n")) return;
  text += text.ends_with('\n') ? "\n" : "\n\n";
}

// The line that starts at `start`, without its line break and trailing blanks.
std::string_view line_at(std::string_view body, std::size_t start) {
  std::string_view line = body.substr(start, body.find('\n', start) - start);
  const std::size_t last = line.find_last_not_of(" \t\r");
  return last == std::string_view::npos ? std::string_view() : line.substr(0, last + 1);
}

std::optional<std::size_t> next_line_start(std::string_view body, std::size_t start) {
  const std::size_t line_break = body.find('\n', start);
  if (line_break == std::string_view::npos || line_break + 1 >= body.size()) return std::nullopt;
  return line_break + 1;
}

Part part_of_heading(std::string_view line) {
  if (line == kSummaryHeading) return Part::summary;
  if (line == kMyNotesHeading) return Part::my_notes;
  if (line == kActionItemsHeading) return Part::action_items;
  if (line == kDecisionsHeading) return Part::decisions;
  return Part::user;
}

bool is_generated(Part kind) {
  return kind == Part::summary || kind == Part::action_items || kind == Part::decisions;
}

// Splits an upper part at the program's own headings. A generated section ends at the next
// heading of any kind, so whatever the user wrote below it is a part of its own; "My notes" ends
// only where `next_section_start` says, as it always has.
std::vector<BodyPart> split_upper(std::string_view upper) {
  std::vector<BodyPart> parts;
  Part current = Part::user;
  std::size_t part_start = 0;
  for (std::optional<std::size_t> at = upper.empty() ? std::nullopt : std::optional<std::size_t>(0); at;
       at = next_line_start(upper, *at)) {
    const std::string_view line = line_at(upper, *at);
    Part next = part_of_heading(line);
    if (next == Part::user) {
      if (!is_generated(current) || !is_heading_line(line)) continue;
    } else if (current == Part::my_notes && (next == Part::summary || next == Part::my_notes)) {
      continue;
    }
    if (*at > part_start) parts.push_back({current, upper.substr(part_start, *at - part_start)});
    current = next;
    part_start = *at;
  }
  if (part_start < upper.size()) parts.push_back({current, upper.substr(part_start)});
  return parts;
}

// The existing upper part with each generated section replaced by the replacement's section of
// the same kind (or dropped when it has none); the user's own text and "My notes" stay where they
// are. A generated section the existing part lacks goes beside its neighbours in the replacement.
std::string merge_upper(std::string_view existing, std::string_view replacement) {
  const std::vector<BodyPart> fresh = split_upper(replacement);
  const auto fresh_part = [&](Part kind) -> const BodyPart* {
    const auto found = std::ranges::find(fresh, kind, &BodyPart::kind);
    return found == fresh.end() ? nullptr : &*found;
  };
  std::vector<BodyPart> merged;
  // Blank lines above the first section are the replacement's.
  const auto blank = [](const BodyPart& part) {
    return part.kind == Part::user && base::unicode::trim(part.text).empty();
  };
  std::vector<Part> placed;
  for (const BodyPart& part : split_upper(existing)) {
    if (blank(part)) continue;
    if (!is_generated(part.kind)) {
      merged.push_back(part);
    } else if (std::ranges::find(placed, part.kind) == placed.end()) {
      placed.push_back(part.kind);
      if (const BodyPart* section = fresh_part(part.kind)) merged.push_back(*section);
    }
  }
  for (std::size_t j = 0; j < fresh.size(); ++j) {
    const BodyPart& section = fresh[j];
    if (!is_generated(section.kind) || std::ranges::find(placed, section.kind) != placed.end()) continue;
    placed.push_back(section.kind);
    const auto position_of = [&](Part kind) {
      return std::ranges::find_if(merged, [&](const BodyPart& p) { return p.kind == kind; });
    };
    // Beside its neighbours in the replacement: after the one before it, else before the one
    // after it, else before the user's notes.
    auto at = merged.end();
    bool found = false;
    for (std::size_t k = j; k-- > 0 && !found;) {
      if (auto p = position_of(fresh[k].kind); fresh[k].kind != Part::user && p != merged.end()) {
        at = p + 1;
        found = true;
      }
    }
    for (std::size_t k = j + 1; k < fresh.size() && !found; ++k) {
      if (auto p = position_of(fresh[k].kind); fresh[k].kind != Part::user && p != merged.end()) {
        at = p;
        found = true;
      }
    }
    if (!found) at = position_of(Part::my_notes);
    merged.insert(at, section);
  }
  // A summary below the user's notes, with nothing but the user's text between, would read as
  // part of them next time: it goes above them.
  for (std::size_t i = 0; i < merged.size(); ++i) {
    if (merged[i].kind != Part::summary) continue;
    std::optional<std::size_t> above;
    for (std::size_t k = i;
         k > 0 && (merged[k - 1].kind == Part::user || merged[k - 1].kind == Part::my_notes); --k) {
      if (merged[k - 1].kind == Part::my_notes) above = k - 1;
    }
    if (!above) continue;
    const BodyPart summary = merged[i];
    merged.erase(merged.begin() + static_cast<std::ptrdiff_t>(i));
    merged.insert(merged.begin() + static_cast<std::ptrdiff_t>(*above), summary);
  }
  std::string text;
  for (const BodyPart& part : merged) {
    if (text.empty()) {
      text = part.text.substr(std::min(part.text.find_first_not_of("\r\n"), part.text.size()));
      continue;
    }
    end_with_empty_line(text);
    text += part.text;
  }
  if (!fresh.empty() && blank(fresh.front())) text.insert(0, fresh.front().text);
  return text;
}

}  // namespace

std::string default_note_title(base::UtcInstant started_at) {
  const base::CivilDateTime local = platform::to_local_civil(started_at);
  const unsigned hour12 = local.hour % 12 == 0 ? 12 : local.hour % 12;
  return fmt::format("Recording \u00b7 {} {}, {} at {}:{:02} {}",
                     base::english_month_abbrev(local.date.month), local.date.day, local.date.year, hour12,
                     local.minute, local.hour < 12 ? "AM" : "PM");
}

bool is_placeholder_title(std::string_view title) {
  const std::string_view trimmed = base::unicode::trim(title);
  if (trimmed.empty()) return true;
  if (trimmed.size() == 8 && starts_with_ascii_ci(trimmed, "untitled")) return true;
  if (trimmed.starts_with("Recording") || trimmed.starts_with("Meeting ")) return true;
  return trimmed.front() >= '0' && trimmed.front() <= '9';
}

bool is_heading_line(std::string_view line) {
  const std::size_t hashes = std::min(line.find_first_not_of('#'), line.size());
  if (hashes == 0 || hashes > 6) return false;
  return hashes == line.size() || line[hashes] == ' ' || line[hashes] == '\t' || line[hashes] == '\r';
}

std::optional<std::size_t> find_heading(std::string_view body, std::string_view heading) {
  for (std::optional<std::size_t> at = body.empty() ? std::nullopt : std::optional<std::size_t>(0); at;
       at = next_line_start(body, *at)) {
    if (line_at(body, *at) == heading) return at;
  }
  return std::nullopt;
}

std::optional<std::size_t> next_heading_line(std::string_view body, std::size_t position) {
  for (std::optional<std::size_t> at = next_line_start(body, position); at; at = next_line_start(body, *at)) {
    if (is_heading_line(line_at(body, *at))) return at;
  }
  return std::nullopt;
}

std::string section_text(std::string_view text) {
  std::string out;
  for (std::size_t start = 0; start <= text.size();) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    const std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.front() == '#') out += ' ';
    out += line;
    if (end == text.size()) break;
    out += '\n';
    start = end + 1;
  }
  return out;
}

std::string list_item_text(std::string_view text) {
  std::string out;
  for (std::size_t start = 0; start <= text.size();) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    const std::string_view line = text.substr(start, end - start);
    if (start > 0 && !base::unicode::trim(line).empty()) out += "  ";
    out += line;
    if (end == text.size()) break;
    out += '\n';
    start = end + 1;
  }
  return out;
}

std::optional<std::size_t> next_section_start(std::string_view body, std::size_t position) {
  if (position > body.size()) return std::nullopt;
  const std::string_view rest = body.substr(position);
  std::optional<std::size_t> first;
  for (std::string_view heading : kSectionEnds) {
    if (auto found = find_heading(rest, heading); found && (!first || *found < *first)) first = found;
  }
  if (!first) return std::nullopt;
  return position + *first;
}

std::string my_notes_section(std::string_view text) {
  std::string section = fmt::format("{}\n\n{}", kMyNotesHeading, text);
  if (!section.ends_with('\n')) section += '\n';
  if (!section.ends_with("\n\n")) section += '\n';
  return section;
}

std::string splice_my_notes_section(std::string_view body, std::string_view section) {
  if (auto heading = find_heading(body, kMyNotesHeading)) {
    std::string result(body.substr(0, *heading));
    result += section;
    if (auto next = next_section_start(body, *heading + kMyNotesHeading.size())) result += body.substr(*next);
    return result;
  }
  std::size_t insert_at = body.size();
  if (auto actions = find_heading(body, kActionItemsHeading)) {
    insert_at = *actions;
  } else if (auto transcript = find_heading(body, kTranscriptHeading)) {
    insert_at = *transcript;
  }
  std::string result(body.substr(0, insert_at));
  // Blank lines above the first heading stay as they are.
  if (!base::unicode::trim(result).empty()) end_with_empty_line(result);
  result += section;
  result += body.substr(insert_at);
  return result;
}

std::string replace_my_notes_section(std::string_view body, std::string_view text) {
  return splice_my_notes_section(body, my_notes_section(text));
}

std::string render_note_body(std::optional<std::string_view> existing_body,
                             std::optional<std::string_view> transcript,
                             std::optional<std::string_view> upper_part) {
  std::optional<std::string_view> existing_upper;
  if (existing_body) {
    const auto transcript_heading = find_heading(*existing_body, kTranscriptHeading);
    existing_upper = existing_body->substr(0, transcript_heading.value_or(std::string_view::npos));
  }
  std::string user_section;
  if (existing_upper) {
    if (auto heading = find_heading(*existing_upper, kMyNotesHeading)) {
      const auto end = next_section_start(*existing_upper, *heading + kMyNotesHeading.size());
      user_section = existing_upper->substr(*heading, end ? *end - *heading : std::string_view::npos);
    }
  }
  if (user_section.empty()) user_section = my_notes_section("");

  std::string upper;
  if (upper_part && existing_upper) {
    upper = merge_upper(*existing_upper, *upper_part);
  } else if (upper_part) {
    upper = *upper_part;
  } else if (existing_upper) {
    upper = *existing_upper;
  } else {
    upper = kNewNoteTemplate;
  }
  // Trimmed again: "My notes" may be the last section, and its own trailing blank lines would
  // otherwise grow by the transcript's separator at each rebuild.
  // A merged upper part already holds the user's notes where they were.
  if (!(upper_part && existing_upper && find_heading(upper, kMyNotesHeading)))
    upper = splice_my_notes_section(base::unicode::trim_end(upper), user_section);
  std::string body(base::unicode::trim_end(upper));

  body += fmt::format("\n\n{}\n\n", kTranscriptHeading);
  if (transcript) {
    body += base::unicode::trim_end(*transcript);
  } else {
    body += kTranscriptPendingPlaceholder;
  }
  body += '\n';
  return body;
}

}  // namespace kelvanto::vault
