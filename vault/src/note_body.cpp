#include "kelvanto/vault/note_body.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "kelvanto/base/unicode.hpp"
#include "kelvanto/platform/local_time.hpp"

namespace kelvanto::vault {
namespace {

constexpr std::array kSectionEnds = {kActionItemsHeading, kDecisionsHeading, kTranscriptHeading};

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

std::optional<std::size_t> find_heading(std::string_view body, std::string_view heading) {
  if (body.starts_with(heading)) return 0;
  for (std::size_t pos = body.find('\n'); pos != std::string_view::npos; pos = body.find('\n', pos + 1)) {
    if (body.substr(pos + 1).starts_with(heading)) return pos + 1;
  }
  return std::nullopt;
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
  end_with_empty_line(result);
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
  std::string user_section;
  if (existing_body) {
    if (auto heading = find_heading(*existing_body, kMyNotesHeading)) {
      const auto end = next_section_start(*existing_body, *heading + kMyNotesHeading.size());
      user_section = existing_body->substr(*heading, end ? *end - *heading : std::string_view::npos);
    }
  }
  if (user_section.empty()) user_section = my_notes_section("");

  std::string_view upper = kNewNoteTemplate;
  if (upper_part) {
    upper = *upper_part;
  } else if (existing_body) {
    // Any occurrence cuts here, not only one at a line start.
    upper = existing_body->substr(0, existing_body->find(kTranscriptHeading));
  }
  std::string body = splice_my_notes_section(base::unicode::trim_end(upper), user_section);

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
