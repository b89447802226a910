/*
 * Reads and formats the release date of an update and decides whether two update descriptions are
 * the same. A date is first validated by the shared RFC 3339 reader and then picked apart by
 * position, keeping the local fields and the offset as written instead of converting to UTC.
 * Descriptions are compared field by field, with the raw JSON compared by a stricter rule than the
 * JSON library's own equality.
 */
#include "kelvanto/app/update_channel/update_description.hpp"

#include <fmt/format.h>

#include <cstdlib>

#include "kelvanto/base/rfc3339.hpp"

namespace kelvanto::app::update_channel {
namespace {

std::optional<int> digits(std::string_view text, std::size_t at, std::size_t count) {
  // Checked before reading, so a text that is too short gives nothing. No sign is accepted, and
  // the at most four digits asked for here cannot overflow an int.
  if (at + count > text.size()) return std::nullopt;
  int value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

// Integers (signed or not) compare by value and never equal a floating-point number.
bool same_value(const nlohmann::json& a, const nlohmann::json& b) {
  if (a.is_number() && b.is_number()) {
    // The library's own equality would call 1 and 1.0 equal; here they differ, at each depth,
    // because arrays and objects recurse through this function.
    if (a.is_number_float() != b.is_number_float()) return false;
    if (a.is_number_float()) return a.get<double>() == b.get<double>();
    if (a.is_number_unsigned() && b.is_number_unsigned())
      return a.get<std::uint64_t>() == b.get<std::uint64_t>();
    if (a.is_number_unsigned() || b.is_number_unsigned()) {
      const auto& u = a.is_number_unsigned() ? a : b;
      const auto& s = a.is_number_unsigned() ? b : a;
      // The sign is tested before the cast, since -1 would otherwise turn into the largest
      // unsigned value and could match it.
      return s.get<std::int64_t>() >= 0 &&
             static_cast<std::uint64_t>(s.get<std::int64_t>()) == u.get<std::uint64_t>();
    }
    return a.get<std::int64_t>() == b.get<std::int64_t>();
  }
  if (a.type() != b.type()) return false;
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (!same_value(a[i], b[i])) return false;
    return true;
  }
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    // With equal sizes, finding each key of `a` in `b` is enough to show that the key sets match.
    // The order of keys plays no part.
    for (const auto& [key, value] : a.items()) {
      const auto other = b.find(key);
      if (other == b.end() || !same_value(value, *other)) return false;
    }
    return true;
  }
  return a == b;
}

}  // namespace

std::optional<OffsetDateTime> parse_offset_date_time(std::string_view text) {
  // The base reader checks the calendar and the ranges; the fields are then read as written.
  if (!base::parse_rfc3339(text)) return std::nullopt;
  OffsetDateTime date;
  // Fixed offsets of "YYYY-MM-DDTHH:MM:SS"; the separators between them are left to the check
  // above.
  const auto year = digits(text, 0, 4), month = digits(text, 5, 2), day = digits(text, 8, 2);
  const auto hour = digits(text, 11, 2), minute = digits(text, 14, 2), second = digits(text, 17, 2);
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  date.year = *year;
  date.month = *month;
  date.day = *day;
  date.hour = *hour;
  date.minute = *minute;
  date.second = *second;
  // Position 19 follows the seconds. The fraction is kept as text, so no digits are lost to
  // rounding and its length is not limited here.
  std::size_t at = 19;
  if (at < text.size() && text[at] == '.') {
    const std::size_t start = ++at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
    date.fraction = std::string(text.substr(start, at - start));
  }
  if (at >= text.size()) return std::nullopt;
  if (text[at] == 'Z' || text[at] == 'z') return date;
  const auto offset_hours = digits(text, at + 1, 2);
  const auto offset_minutes = digits(text, at + 4, 2);
  if (!offset_hours || !offset_minutes) return std::nullopt;
  // The skipped characters are the sign and the colon: "-05:30" gives -(5 * 3600 + 30 * 60) =
  // -19800.
  date.offset_seconds = (*offset_hours * 3600 + *offset_minutes * 60) * (text[at] == '-' ? -1 : 1);
  return date;
}

std::string format_published_at(const OffsetDateTime& date) {
  // Trailing zeros dropped, at least one digit kept.
  const auto last_digit = date.fraction.find_last_not_of('0');
  const std::string fraction =
      last_digit == std::string::npos ? "0" : date.fraction.substr(0, last_digit + 1);
  // The sign is printed separately, so the divisions work on the absolute value: -19800 gives 5,
  // 30 and 0, printed as "-05:30:00".
  const int offset = std::abs(date.offset_seconds);
  return fmt::format("{:04}-{:02}-{:02} {}:{:02}:{:02}.{} {}{:02}:{:02}:{:02}", date.year, date.month,
                     date.day, date.hour, date.minute, date.second, fraction,
                     date.offset_seconds < 0 ? '-' : '+', offset / 3600, offset / 60 % 60, offset % 60);
}

// Notes and date are not compared as fields; a difference there shows through the raw metadata
// they come from. The public key and the timeout do not count.
bool same_update(const UpdateDescription& a, const UpdateDescription& b) {
  return a.installed_version == b.installed_version && a.version == b.version && a.target == b.target &&
         a.artifact_url == b.artifact_url && a.signature == b.signature &&
         same_value(a.raw_metadata, b.raw_metadata);
}

}  // namespace kelvanto::app::update_channel
