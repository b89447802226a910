/*
 * Text checks for window and menu titles, a browser lookup and the ordering of report entries;
 * each function works on its arguments alone.
 */
#include "kelvanto/detect/probes.hpp"

#include <algorithm>
#include <array>

namespace kelvanto::detect {
namespace {

constexpr std::array<std::string_view, 8> kBrowsers = {
    "com.apple.Safari",         "com.google.Chrome",          "com.brave.Browser",
    "org.mozilla.firefox",      "com.microsoft.edgemac",      "com.google.Chrome.beta",
    "com.google.Chrome.canary", "company.thebrowser.Browser",
};

// Must stay lower case, as they are searched for in a lowered title.
constexpr std::array<std::string_view, 4> kMutePhrases = {"mute audio", "unmute audio", "mute microphone",
                                                          "unmute microphone"};

}  // namespace

// Bytes outside A-Z pass through unchanged, so UTF-8 text stays intact whatever the locale.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool is_mute_toggle(std::string_view title) {
  if (title.empty()) return false;
  const auto lower = ascii_lower(title);
  return std::ranges::any_of(
      kMutePhrases, [&](std::string_view phrase) { return lower.find(phrase) != std::string::npos; });
}

bool is_browser_bundle_id(std::string_view bundle_id) {
  return std::ranges::find(kBrowsers, bundle_id) != kBrowsers.end();
}

// Equal confidences keep their order: a=0.5, b=0.9, c=0.5 becomes b, a, c.
void rank_candidates(std::vector<ReportEntry>& entries) {
  std::ranges::stable_sort(
      entries, [](const ReportEntry& a, const ReportEntry& b) { return a.confidence > b.confidence; });
}

}  // namespace kelvanto::detect
