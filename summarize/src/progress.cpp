/*
 * Recognises the progress lines a companion writes among its other output and extracts their two
 * numbers.
 */
#include "kelvanto/summarize/progress.hpp"

#include "kelvanto/base/unicode.hpp"
#include "kelvanto/summarize/timeouts.hpp"

namespace kelvanto::summarize {

// For example, "@@KVPROG 120 4000" gives {120, 4000}, while "@@KVPROG 120" has no second blank and
// gives nullopt, as does any line with another prefix.
std::optional<std::pair<std::uint64_t, std::uint64_t>> parse_progress_line(std::string_view line) {
  constexpr std::string_view kPrefix = "@@KVPROG";
  const std::string_view text = base::unicode::trim(line);
  if (text.size() <= kPrefix.size() || !text.starts_with(kPrefix) || text[kPrefix.size()] != ' ') return std::nullopt;
  const std::string_view rest = text.substr(kPrefix.size() + 1);
  const auto blank = rest.find(' ');
  if (blank == std::string_view::npos) return std::nullopt;
  const auto done = parse_plus_decimal(base::unicode::trim(rest.substr(0, blank)));
  const auto total = parse_plus_decimal(base::unicode::trim(rest.substr(blank + 1)));
  if (!done || !total) return std::nullopt;
  return std::pair{*done, *total};
}

}  // namespace kelvanto::summarize
