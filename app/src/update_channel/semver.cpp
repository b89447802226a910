/*
 * Parses version strings strictly and puts them in order. Parsing cuts the text from the right,
 * build part first, then pre-release, then the three core numbers, and gives nothing if one piece
 * breaks the grammar. Comparison goes the other way, from the major number to the build list, and
 * stops at the first difference.
 */
#include "kelvanto/app/update_channel/semver.hpp"

#include <algorithm>
#include <charconv>

namespace kelvanto::app::update_channel {
namespace {

bool is_digits(std::string_view text) {
  return !text.empty() && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

bool is_identifier(std::string_view text) {
  return !text.empty() && std::ranges::all_of(text, [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
}

std::optional<std::uint64_t> core_number(std::string_view text) {
  // A lone "0" is valid but "01" is not. Digits alone do not ensure success: a number beyond 64
  // bits fails in from_chars and makes the version invalid.
  if (!is_digits(text) || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Splits on dots and validates each part, so an empty part, as in "a..b" or after a closing dot,
// refuses the whole list. The flag bars "01" in pre-releases, while build parts may have leading
// zeros.
std::optional<std::vector<std::string>> identifiers(std::string_view text, bool numeric_without_zeros) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = text.find('.', start);
    const std::string_view part = text.substr(start, dot == std::string_view::npos ? text.npos : dot - start);
    if (!is_identifier(part)) return std::nullopt;
    if (numeric_without_zeros && is_digits(part) && part.size() > 1 && part[0] == '0') return std::nullopt;
    parts.emplace_back(part);
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

// Compares instead of subtracting, since the unsigned values passed here would wrap.
int sign(auto a, auto b) {
  return a < b ? -1 : (a > b ? 1 : 0);
}

// Numeric identifiers by value (any length), below alphanumeric ones, which compare in ASCII.
int compare_identifier(std::string_view a, std::string_view b) {
  const bool a_num = is_digits(a);
  const bool b_num = is_digits(b);
  if (a_num && b_num) {
    // With leading zeros gone, the longer number is the larger: "7" is below "10" by length, and
    // "007" equals "7". For all zeros the search gives npos, which min() turns into the full size,
    // leaving an empty text.
    a.remove_prefix(std::min(a.find_first_not_of('0'), a.size()));
    b.remove_prefix(std::min(b.find_first_not_of('0'), b.size()));
    if (a.size() != b.size()) return sign(a.size(), b.size());
    return sign(a.compare(b), 0);
  }
  if (a_num != b_num) return a_num ? -1 : 1;
  return sign(a.compare(b), 0);
}

// When one list is a prefix of the other, the shorter ranks lower: alpha is below alpha.1.
int compare_lists(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i)
    if (const int order = compare_identifier(a[i], b[i]); order != 0) return order;
  return sign(a.size(), b.size());
}

}  // namespace

std::optional<SemVer> parse_semver(std::string_view text) {
  SemVer version;
  // The plus sign is handled first because build parts may contain hyphens: in "1.0.0+a-b" the
  // hyphen starts no pre-release.
  if (const std::size_t plus = text.find('+'); plus != std::string_view::npos) {
    auto build = identifiers(text.substr(plus + 1), false);
    if (!build) return std::nullopt;
    version.build = std::move(*build);
    text = text.substr(0, plus);
  }
  if (const std::size_t dash = text.find('-'); dash != std::string_view::npos) {
    auto pre = identifiers(text.substr(dash + 1), true);
    if (!pre) return std::nullopt;
    version.pre_release = std::move(*pre);
    text = text.substr(0, dash);
  }
  const std::size_t first = text.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  const std::size_t second = text.find('.', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  const auto major = core_number(text.substr(0, first));
  const auto minor = core_number(text.substr(first + 1, second - first - 1));
  const auto patch = core_number(text.substr(second + 1));
  if (!major || !minor || !patch) return std::nullopt;
  version.major = *major;
  version.minor = *minor;
  version.patch = *patch;
  return version;
}

int compare_semver(const SemVer& a, const SemVer& b) {
  if (a.major != b.major) return sign(a.major, b.major);
  if (a.minor != b.minor) return sign(a.minor, b.minor);
  if (a.patch != b.patch) return sign(a.patch, b.patch);
  // A release ranks above its pre-releases.
  if (a.pre_release.empty() != b.pre_release.empty()) return a.pre_release.empty() ? 1 : -1;
  if (const int order = compare_lists(a.pre_release, b.pre_release); order != 0) return order;
  // Build parts break ties, so 1.0.0+2 ranks above 1.0.0+1, and both rank above 1.0.0.
  return compare_lists(a.build, b.build);
}

}  // namespace kelvanto::app::update_channel
