#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "kelvanto/detect/prompts.hpp"

namespace kelvanto::app {

struct ActiveMeeting {
  std::string platform;  // "zoom", "ms_teams", "slack_huddles", "google_meet", "generic"
  std::string app_label;
  std::uint64_t instance_id = 0;
  friend bool operator==(const ActiveMeeting&, const ActiveMeeting&) = default;
};

// The meetings the detection loop declared and the prompts awaiting an answer. Shared by the
// detection thread and the prompt commands behind one mutex, which nobody holds across an event,
// a window operation, a platform call or the recorder slot.
struct DetectionState {
  std::optional<detect::MeetingPrompt> pending_prompt;
  std::optional<detect::MeetingEndPrompt> pending_end_prompt;
  std::map<std::string, ActiveMeeting> active_meetings;  // by bundle identifier
  std::set<std::uint64_t> dismissed_prompt_ids;
  std::uint64_t next_instance_id = 0;
};

}  // namespace kelvanto::app
