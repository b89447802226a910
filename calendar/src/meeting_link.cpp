/*
 * Finds the link to offer for an event by scanning its url, location and notes in that order. Each
 * field is cut into links, which are checked against the provider table. A link with a known
 * provider wins even over an earlier unknown one; without any, the first link is returned with no
 * app name.
 */
#include "kelvanto/calendar/meeting_link.hpp"

#include <vector>

#include "kelvanto/base/unicode.hpp"

namespace kelvanto::calendar {
namespace {

constexpr std::size_t kMinLinkBytes = 9;

bool ends_link(char32_t c) {
  return c == '<' || c == '>' || c == '"' || base::unicode::is_white_space(c);
}

bool trailing_punctuation(char c) {
  return c == ')' || c == ',' || c == '.' || c == '>' || c == ']';
}

// The byte where the link starting at `from` ends.
std::size_t link_end(std::string_view text, std::size_t from) {
  std::size_t pos = from;
  while (pos < text.size()) {
    std::size_t next = pos;
    const auto c = base::unicode::next_scalar(text, next);
    if (!c || ends_link(*c)) break;
    // Moves on only after the character is accepted, so the result is where the ending character
    // starts.
    pos = next;
  }
  return pos;
}

// Links of one field, left to right, each at least kMinLinkBytes long after trimming.
std::vector<std::string_view> collect_links(std::string_view text) {
  std::vector<std::string_view> links;
  std::size_t pos = 0;
  while ((pos = text.find("http", pos)) != std::string_view::npos) {
    const std::string_view rest = text.substr(pos);
    const std::size_t scheme = rest.starts_with("https://") ? 8 : rest.starts_with("http://") ? 7 : 0;
    if (scheme == 0) {
      pos += 4;
      continue;
    }
    const std::size_t end = link_end(text, pos + scheme);
    std::string_view link = text.substr(pos, end - pos);
    while (!link.empty() && trailing_punctuation(link.back())) link.remove_suffix(1);
    if (link.size() >= kMinLinkBytes) links.push_back(link);
    // Resumes after the whole link, so a second scheme inside it, as in a redirect parameter,
    // starts no link of its own.
    pos = end;
  }
  return links;
}

std::optional<std::string_view> provider_of(std::string_view link) {
  std::string lower(link);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (const MeetingLinkProvider& row : kMeetingLinkProviderTable) {
    // The first matching row wins, so a host that contains another row's host must come before it.
    if (lower.find(row.host) != std::string::npos) return row.name;
  }
  return std::nullopt;
}

}  // namespace

std::optional<MeetingLink> extract_meeting_link(const CalendarEvent& event) {
  std::optional<std::string_view> first_link;
  for (const auto* field : {&event.url, &event.location, &event.notes}) {
    if (!*field) continue;
    for (std::string_view link : collect_links(**field)) {
      if (!first_link) first_link = link;
      if (auto app = provider_of(link)) return MeetingLink{std::string(link), std::string(*app)};
    }
  }
  if (!first_link) return std::nullopt;
  return MeetingLink{std::string(*first_link), std::nullopt};
}

}  // namespace kelvanto::calendar
