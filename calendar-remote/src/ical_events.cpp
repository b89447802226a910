/*
 * Reads iCalendar text into events. The text is unfolded into logical lines, each VEVENT is
 * collected by read_block into an IcalBlock, and a second pass turns blocks into events. Without a
 * range, each block gives at most one event and time zones are ignored; with one, blocks that
 * recur or name a zone go through IcalExpander. The two passes are needed because an override of
 * one instance may stand anywhere in the text, and the expander must know of it before it expands
 * the series.
 */
#include "kelvanto/calendar_remote/ical_events.hpp"

#include <set>

#include "ical_expansion.hpp"
#include "kelvanto/base/unicode.hpp"

namespace kelvanto::calendar_remote {
namespace {

using calendar::CalendarEvent;

// Folds ASCII letters only, independent of locale, which suits iCalendar's property and component
// names.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 'a' + 'A');
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 'a' + 'A');
    if (x != y) return false;
  }
  return true;
}

bool istarts_with(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && iequals(text.substr(0, prefix.size()), prefix);
}

// Unicode white space off both ends, looking only at the scalars at the ends (the text's middle,
// often a long description, is never decoded).
std::string_view trim(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t next = pos;
    const auto c = base::unicode::next_scalar(text, next);
    if (!c || !base::unicode::is_white_space(*c)) break;
    pos = next;
  }
  text.remove_prefix(pos);
  while (!text.empty()) {
    std::size_t start = text.size() - 1;
    // Steps back over UTF-8 continuation bytes to the start of the last scalar, at most three of
    // them. For U+3000, bytes E3 80 80, it goes back two bytes to E3.
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 && text.size() - start < 4)
      --start;
    std::size_t at = start;
    const auto c = base::unicode::next_scalar(text, at);
    // The scalar must end exactly at the text's end; otherwise the tail is malformed and is left
    // alone.
    if (!c || at != text.size() || !base::unicode::is_white_space(*c)) break;
    text.remove_suffix(text.size() - start);
  }
  return text;
}

std::string upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// Undoes line folding: a line that begins with a space or tab continues the previous one, and just
// that one character is dropped. "SUMMARY:Team" followed by "  lunch" gives "SUMMARY:Team lunch".
// Joining bytes before any parsing also restores a UTF-8 character split by a fold. Both CRLF and
// bare LF endings are accepted.
std::vector<std::string> unfold(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t lf = text.find('\n', pos);
    if (lf == std::string_view::npos) lf = text.size();
    std::string_view piece = text.substr(pos, lf - pos);
    if (piece.ends_with('\r')) piece.remove_suffix(1);
    if (!lines.empty() && !piece.empty() && (piece[0] == ' ' || piece[0] == '\t')) {
      lines.back().append(piece.substr(1));
    } else {
      lines.emplace_back(piece);
    }
    pos = lf + 1;
  }
  return lines;
}

// The value is a view into the line it was split from, so the line must outlive it; read_block
// copies what it keeps.
struct PropertyLine {
  std::string name;
  IcalParams params;
  std::string_view value;
};

// The value begins after the first colon outside double quotes, as a quoted parameter may hold
// colons: DTSTART;X="a:b":20240501 splits into the name DTSTART, one parameter and the value
// 20240501. A line without such a colon isn't a property.
std::optional<PropertyLine> split_property(std::string_view line) {
  bool quoted = false;
  std::size_t colon = std::string_view::npos;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '"') quoted = !quoted;
    if (line[i] == ':' && !quoted) {
      colon = i;
      break;
    }
  }
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view head = line.substr(0, colon);
  const std::size_t semicolon = head.find(';');
  PropertyLine property;
  property.name = upper(trim(head.substr(0, semicolon)));
  if (semicolon != std::string_view::npos) property.params = ical_params(head.substr(semicolon + 1));
  property.value = line.substr(colon + 1);
  return property;
}

// Compares exactly, so the key must be given in upper case, the form in which ical_params stores
// names.
const std::string* param(const IcalParams& params, std::string_view key) {
  for (const auto& [k, v] : params) {
    if (k == key) return &v;
  }
  return nullptr;
}

// Rooms and resources yield nothing. A CN that is blank after trimming counts as missing, and the
// address without its mailto prefix is used instead.
std::optional<std::string> attendee_name(const PropertyLine& line) {
  if (const std::string* kind = param(line.params, "CUTYPE")) {
    const std::string value = upper(*kind);
    if (value == "ROOM" || value == "RESOURCE") return std::nullopt;
  }
  if (const std::string* cn = param(line.params, "CN")) {
    const std::string_view name = trim(*cn);
    if (!name.empty()) return std::string(name);
  }
  std::string_view value = trim(line.value);
  if (value.size() >= 7 && (value.starts_with("mailto:") || value.starts_with("MAILTO:")))
    value.remove_prefix(7);
  if (value.empty()) return std::nullopt;
  return std::string(value);
}

// One VEVENT block: the event by the reader's rules, and what a series needs.
void read_block(const std::vector<std::string>& lines, std::size_t begin, std::size_t end,
                std::string_view calendar_id, IcalBlock& block) {
  CalendarEvent& event = block.event;
  event.calendar_id = std::string(calendar_id);
  // Tracks nested components such as alarms. Their lines are skipped, or an alarm's DESCRIPTION
  // would replace the event's notes.
  std::size_t depth = 0;
  for (std::size_t i = begin; i < end; ++i) {
    const std::string_view line = lines[i];
    if (istarts_with(line, "BEGIN:")) {
      ++depth;
      continue;
    }
    if (depth > 0) {
      if (istarts_with(line, "END:")) --depth;
      continue;
    }
    auto property = split_property(line);
    if (!property) continue;
    const std::string& name = property->name;
    if (name == "SUMMARY") {
      event.title = ical_unescape_text(property->value);
    } else if (name == "LOCATION") {
      if (auto text = ical_unescape_text(property->value); !text.empty()) event.location = std::move(text);
    } else if (name == "DESCRIPTION") {
      if (auto text = ical_unescape_text(property->value); !text.empty()) event.notes = std::move(text);
    } else if (name == "URL") {
      if (!property->value.empty()) event.url = std::string(property->value);
    } else if (name == "DTSTART") {
      block.start = ical_date_time(property->value, property->params);
      // The raw text and parameters are kept beside the parsed time, because ical_date_time
      // doesn't apply a TZID and the expander has to read the value again with its zone.
      block.dtstart = {std::string(property->value), property->params};
    } else if (name == "DTEND") {
      block.end = ical_date_time(property->value, property->params);
      block.dtend = IcalValue{std::string(property->value), property->params};
    } else if (name == "STATUS") {
      if (iequals(property->value, "CANCELLED")) block.cancelled = true;
    } else if (name == "ATTENDEE") {
      if (auto person = attendee_name(*property)) event.attendees.push_back(std::move(*person));
    } else if (name == "UID") {
      // The UID is half of the key that ties an override to its series, so stray white space must
      // not make the two differ.
      block.uid = std::string(trim(property->value));
    } else if (name == "RRULE") {
      // RRULE, RDATE, EXDATE and ATTENDEE may repeat and are collected; for the single-valued
      // properties a later line replaces an earlier one.
      block.rrules.emplace_back(property->value);
    } else if (name == "RDATE") {
      block.rdates.push_back({std::string(property->value), property->params});
    } else if (name == "EXDATE") {
      block.exdates.push_back({std::string(property->value), property->params});
    } else if (name == "RECURRENCE-ID") {
      block.recurrence_id = IcalValue{std::string(property->value), property->params};
    }
  }
}

// The end of the component that starts at `begin` (its matching END line), or the text's end.
std::size_t component_end(const std::vector<std::string>& lines, std::size_t begin,
                          std::string_view end_line) {
  std::size_t depth = 0;
  for (std::size_t i = begin + 1; i < lines.size(); ++i) {
    // The end line counts only at depth 0, so the STANDARD and DAYLIGHT parts inside a VTIMEZONE
    // are passed over with their own END lines.
    if (depth == 0 && iequals(lines[i], end_line)) return i;
    if (istarts_with(lines[i], "BEGIN:")) ++depth;
    if (istarts_with(lines[i], "END:") && depth > 0) --depth;
  }
  return lines.size();
}

}  // namespace

// Splits "TZID=Europe/Berlin;VALUE=DATE" into pairs. Names are upper-cased for lookup, values keep
// their case and lose surrounding quotes, and a segment without '=' is dropped.
IcalParams ical_params(std::string_view parameter_text) {
  IcalParams params;
  std::size_t pos = 0;
  while (pos <= parameter_text.size()) {
    std::size_t semicolon = parameter_text.find(';', pos);
    if (semicolon == std::string_view::npos) semicolon = parameter_text.size();
    const std::string_view segment = parameter_text.substr(pos, semicolon - pos);
    pos = semicolon + 1;
    const std::size_t equals = segment.find('=');
    if (equals == std::string_view::npos) continue;
    std::string_view value = trim(segment.substr(equals + 1));
    while (!value.empty() && value.front() == '"') value.remove_prefix(1);
    while (!value.empty() && value.back() == '"') value.remove_suffix(1);
    params.emplace_back(upper(trim(segment.substr(0, equals))), std::string(value));
  }
  return params;
}

// Resolves the escapes for comma, semicolon, backslash and newline. An unknown escape keeps its
// backslash, as does one that ends the text. Trimming comes last, so escaped newlines at either
// end go too.
std::string ical_unescape_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 == text.size()) {
      out += text[i];
      continue;
    }
    const char next = text[i + 1];
    if (next == ',' || next == ';' || next == '\\') {
      out += next;
      ++i;
    } else if (next == 'n' || next == 'N') {
      out += '\n';
      ++i;
    } else {
      out += '\\';
    }
  }
  return std::string(trim(out));
}

// Takes the wall-clock time as UTC, even when a TZID is given; IcalExpander::to_utc is the reading
// that converts zones.
std::optional<base::UtcInstant> ical_date_time(std::string_view value, const IcalParams& params) {
  auto reading = read_ical_time(value, params);
  if (!reading) return std::nullopt;
  return base::from_civil(reading->civil);
}

std::vector<CalendarEvent> read_ical_events(std::string_view text, std::string_view calendar_id,
                                            std::optional<IcalRange> expand) {
  const std::vector<std::string> lines = unfold(text);
  std::vector<IcalBlock> blocks;
  std::vector<std::string> zones;  // VTIMEZONE components, as text
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (expand && iequals(lines[i], "BEGIN:VTIMEZONE")) {
      const std::size_t end = component_end(lines, i, "END:VTIMEZONE");
      std::string zone;
      // Rebuilds the component from unfolded lines for libical. The END line is added separately,
      // so a component cut off by the end of the text is closed as well.
      for (std::size_t j = i; j < end; ++j) zone += lines[j] + "\r\n";
      zones.push_back(zone + "END:VTIMEZONE\r\n");
      i = end;
      continue;
    }
    if (!iequals(lines[i], "BEGIN:VEVENT")) continue;
    // A block with no END line runs to the end of the text.
    std::size_t end = i + 1;
    while (end < lines.size() && !iequals(lines[end], "END:VEVENT")) ++end;
    read_block(lines, i + 1, end, calendar_id, blocks.emplace_back());
    i = end;
  }

  std::vector<CalendarEvent> events;
  std::optional<IcalExpander> expander;
  // The expander is built for the first block that needs it and sees all blocks, because it
  // collects the overrides among them. Text with no recurrence and no TZID never sets up libical.
  if (expand) {
    for (const IcalBlock& block : blocks) {
      if (block.needs_expansion()) {
        expander.emplace(zones, blocks);
        break;
      }
    }
  }
  for (IcalBlock& block : blocks) {
    // Once there is an expander, overrides go through it too, so their times are read by the same
    // zone rules as the series.
    if (expander && (block.needs_expansion() || block.recurrence_id)) {
      expander->append_instances(block, *expand, events);
      continue;
    }
    // A plain event isn't checked against the range; that filter lies in append_instances. A
    // missing or unreadable end makes the event zero-length.
    if (block.cancelled || !block.start) continue;
    block.event.start = *block.start;
    block.event.end = block.end ? *block.end : *block.start;
    events.push_back(std::move(block.event));
  }
  return events;
}

}  // namespace kelvanto::calendar_remote
