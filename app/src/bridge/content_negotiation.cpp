/*
 * Decides from request headers whether a reply may go out in Brotli and whether the client's copy
 * is still current. Both questions walk a comma-separated list through any_item(), which stops at
 * the first yes. An empty header still yields one empty item.
 */
#include "kelvanto/app/bridge/content_negotiation.hpp"

#include <algorithm>
#include <cctype>

#include "kelvanto/base/unicode.hpp"

namespace kelvanto::app {
namespace {

using base::unicode::trim;

bool same_letters_ignoring_case(std::string_view a, std::string_view b) {
  return std::ranges::equal(
      a, b, [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
}

// Calls `each` with every comma-separated item, trimmed, until it answers true.
template <class Each>
bool any_item(std::string_view list, Each each) {
  while (true) {
    const auto comma = list.find(',');
    if (each(trim(list.substr(0, comma)))) return true;
    if (comma == std::string_view::npos) return false;
    list.remove_prefix(comma + 1);
  }
}

// Whether the parameters after a coding (";q=0.5;x=y") set its quality to zero ("0", "0.", "0.000").
bool zero_quality(std::string_view parameters) {
  // Each round needs a leading semicolon, so the caller passes it along: ";x=y;q=0" skips x=y and
  // answers true at "0", while ";q=0.5" answers false because of the 5.
  while (parameters.starts_with(';')) {
    parameters.remove_prefix(1);
    const auto next = parameters.find(';');
    const auto parameter = trim(parameters.substr(0, next));
    if (parameter.size() >= 2 && same_letters_ignoring_case(parameter.substr(0, 2), "q=")) {
      const auto value = parameter.substr(2);
      return value.starts_with('0') && value.find_first_not_of("0.") == std::string_view::npos;
    }
    if (next == std::string_view::npos) break;
    parameters.remove_prefix(next);
  }
  return false;
}

}  // namespace

bool accepts_brotli(std::string_view accept_encoding) {
  return any_item(accept_encoding, [](std::string_view item) {
    const auto semicolon = item.find(';');
    const auto coding = trim(item.substr(0, semicolon));
    if (!same_letters_ignoring_case(coding, "br")) return false;
    return semicolon == std::string_view::npos || !zero_quality(item.substr(semicolon));
  });
}

bool etag_matches(std::string_view if_none_match, std::string_view etag) {
  // Without this, the one empty item of an empty header would equal an empty tag.
  if (etag.empty()) return false;
  if (trim(if_none_match) == "*") return true;
  return any_item(if_none_match, [etag](std::string_view item) {
    // Weak comparison: W/"a" in the header matches the tag "a". Only the header's item loses its
    // prefix, not `etag`.
    if (item.starts_with("W/")) item.remove_prefix(2);
    return item == etag;
  });
}

}  // namespace kelvanto::app
