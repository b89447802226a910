#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

namespace kelvanto::detect {

// The start prompt: the meeting detected, shown in the "popup" window.
struct MeetingPrompt {
  std::string platform;
  std::string app_label;
  std::string bundle_id;
  float confidence = 0;
  std::uint64_t instance_id = 0;
  friend bool operator==(const MeetingPrompt&, const MeetingPrompt&) = default;
};

// The end prompt: the meeting that ended during a recording, shown in the "popup_end" window.
struct MeetingEndPrompt {
  std::string platform;
  std::string app_label;
  std::uint64_t instance_id = 0;
  std::uint64_t auto_stop_after_ms = 0;
  friend bool operator==(const MeetingEndPrompt&, const MeetingEndPrompt&) = default;
};

// The confidence as the shortest decimal that reads back to the same 32-bit value (0.70000005,
// 1.0); null when not finite.
nlohmann::ordered_json confidence_json(float confidence);

nlohmann::ordered_json to_json(const MeetingPrompt& prompt);
nlohmann::ordered_json to_json(const MeetingEndPrompt& prompt);

}  // namespace kelvanto::detect
