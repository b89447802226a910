#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kelvanto/voiceid/time_range.hpp"
#include "kelvanto/voiceid/voiceprint.hpp"

namespace kelvanto::voiceid {

// A gallery voice proposed for a participant, for the user to confirm.
struct Suggestion {
  std::int64_t speaker_id = 0;
  std::string display_name;
  float similarity = 0.0F;
  float margin = 0.0F;
  bool from_calendar = false;
  friend bool operator==(const Suggestion&, const Suggestion&) = default;
};

// A meeting attendee from the calendar, possibly linked to a contact and a gallery voice.
struct CalendarCandidate {
  std::string display_name;
  std::optional<std::string> contact_slug;
  std::optional<std::int64_t> speaker_id;
  friend bool operator==(const CalendarCandidate&, const CalendarCandidate&) = default;
};

struct CalendarSuggestion {
  bool deductive = false;
  std::vector<CalendarCandidate> candidates;
  friend bool operator==(const CalendarSuggestion&, const CalendarSuggestion&) = default;
};

// One speaker of a note, as the speakers side file keeps it (the fingerprint only in memory).
struct Participant {
  std::uint32_t cluster = 0;
  std::string label;
  std::optional<std::int64_t> speaker_id;
  bool matched = false;
  bool user_named = false;
  std::vector<TimeRange> samples_ms;
  std::uint64_t total_speech_ms = 0;
  std::uint64_t reliable_speech_ms = 0;
  std::optional<float> similarity;
  bool overlap_suspect = false;
  std::optional<Suggestion> suggestion;
  std::optional<CalendarSuggestion> calendar_suggestion;
  std::optional<std::string> contact_slug;
  std::optional<std::string> attribution;  // "auto", "confirmed" or "manual"
  bool is_self = false;
  Voiceprint fingerprint;
  friend bool operator==(const Participant&, const Participant&) = default;
};

// Enough reliable speech for a suggestion or an overlap mark.
inline constexpr std::uint64_t kReliableSpeechMs = 6000;

}  // namespace kelvanto::voiceid
