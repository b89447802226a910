#pragma once

#include <array>
#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "kelvanto/detect/probes.hpp"

namespace kelvanto::detect {

// A monotonic clock that stops while the machine sleeps.
using DetectClock = std::chrono::steady_clock;

using BundleSet = std::set<std::string, std::less<>>;

inline constexpr std::array<std::string_view, 12> NEVER_MEETING_APPS = {
    "com.apple.CoreSpeech",
    "com.apple.SpeechRecognitionCore",
    "com.apple.assistantd",
    "com.apple.VoiceMemos",
    "com.apple.audio.SystemUIServer",
    "com.superduper.superwhisper",
    "com.electron.wispr-flow",
    "com.loom.desktop",
    "com.microsoft.VSCode",
    "SpeechRuntime.exe",
    "TextInputHost.exe",
    "VoiceAccess.exe",
};

struct DetectorConfig {
  DetectClock::duration start_debounce = std::chrono::seconds(3);
  DetectClock::duration end_debounce = std::chrono::seconds(5);
  BundleSet never_meeting_apps{NEVER_MEETING_APPS.begin(), NEVER_MEETING_APPS.end()};
  BundleSet ignored_bundle_ids;
  float start_threshold = 0.60f;
  float end_threshold = 0.40f;
};

enum class Platform { none, zoom, ms_teams, slack_huddles };

// The known application's platform; none for a browser or an unknown identifier.
Platform platform_of(std::string_view bundle_id);
bool is_known_application(std::string_view bundle_id);

enum class TransitionKind { Started, Ended };

struct CandidateTransition {
  std::string bundle_id;
  float confidence = 0;
  TransitionKind kind = TransitionKind::Started;
  Platform platform = Platform::none;
  friend bool operator==(const CandidateTransition&, const CandidateTransition&) = default;
};

struct CandidateState {
  std::optional<DetectClock::time_point> above_since;
  std::optional<DetectClock::time_point> below_since;
  float confidence = 0;
  bool active = false;
};

// The scorer with its hysteresis: a candidate starts after holding the start threshold for the
// start debounce and, once active, ends after staying below the end threshold for the end
// debounce. Used on one thread.
class Detector {
 public:
  explicit Detector(DetectorConfig config);

  bool is_never_meeting_app(std::string_view bundle_id) const;
  float confidence(std::string_view id, const BundleSet& input, const BundleSet& output,
                   const BundleSet& in_call) const;

  std::vector<CandidateTransition> evaluate(DetectClock::time_point now, const BundleSet& input,
                                            const BundleSet& output, const BundleSet& in_call);
  // Candidates with a confidence above 0 or active, highest first.
  std::vector<ReportEntry> report() const;

 private:
  DetectorConfig config_;
  std::unordered_set<std::string> never_lower_;
  std::unordered_map<std::string, CandidateState> candidates_;
  // First-seen order of the candidates, for a stable report.
  std::vector<std::string> order_;
};

}  // namespace kelvanto::detect
