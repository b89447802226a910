#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kelvanto::detect {

// A menu item that mutes or unmutes the call's audio or microphone, in any ASCII letter case.
bool is_mute_toggle(std::string_view title);

// One of the eight browsers the detector knows, by exact identifier.
bool is_browser_bundle_id(std::string_view bundle_id);

// ASCII letters A-Z lowered; other bytes unchanged.
std::string ascii_lower(std::string_view text);

struct ReportEntry {
  std::string bundle_id;
  float confidence = 0;
  bool active = false;
  friend bool operator==(const ReportEntry&, const ReportEntry&) = default;
};

// Highest confidence first; equal ones keep their order.
void rank_candidates(std::vector<ReportEntry>& entries);

}  // namespace kelvanto::detect
