/*
 * Turns the sets of capturing, playing and in-call identifiers into start and end transitions.
 * `evaluate` adds new capturing identifiers as candidates, scores each candidate with
 * `confidence`, and flips its state once the score has stayed across the threshold for the
 * debounce time. `report` rescores nothing: it shows what the latest `evaluate` stored. The
 * candidate map and the order list gain entries together, and `at` relies on that.
 */
#include "kelvanto/detect/detector.hpp"

#include <algorithm>
#include <array>
#include <utility>

namespace kelvanto::detect {
namespace {

constexpr std::array<std::pair<std::string_view, Platform>, 12> kKnownApplications = {{
    {"us.zoom.xos", Platform::zoom},
    {"com.microsoft.teams", Platform::ms_teams},
    {"com.microsoft.teams2", Platform::ms_teams},
    {"com.tinyspeck.slackmacgap", Platform::slack_huddles},
    {"com.apple.Safari", Platform::none},
    {"com.google.Chrome", Platform::none},
    {"com.brave.Browser", Platform::none},
    {"org.mozilla.firefox", Platform::none},
    {"com.microsoft.edgemac", Platform::none},
    {"com.google.Chrome.beta", Platform::none},
    {"com.google.Chrome.canary", Platform::none},
    {"company.thebrowser.Browser", Platform::none},
}};

// A `now` that is not later than `since` counts as no time passed, so a debounce never sees a
// negative duration.
DetectClock::duration elapsed(DetectClock::time_point now, DetectClock::time_point since) {
  return now > since ? now - since : DetectClock::duration::zero();
}

}  // namespace

Platform platform_of(std::string_view bundle_id) {
  for (const auto& [id, platform] : kKnownApplications) {
    if (id == bundle_id) return platform;
  }
  return Platform::none;
}

bool is_known_application(std::string_view bundle_id) {
  return std::ranges::any_of(kKnownApplications, [&](const auto& row) { return row.first == bundle_id; });
}

Detector::Detector(DetectorConfig config) : config_(std::move(config)) {
  for (const auto& id : config_.never_meeting_apps) never_lower_.insert(ascii_lower(id));
}

// The two lists match differently: never-meeting names ignore ASCII case, ignored identifiers must
// match exactly.
bool Detector::is_never_meeting_app(std::string_view bundle_id) const {
  if (!never_lower_.empty() && never_lower_.contains(ascii_lower(bundle_id))) return true;
  if (config_.ignored_bundle_ids.empty()) return false;
  return config_.ignored_bundle_ids.contains(bundle_id);
}

// Without capture the score is 0, whatever else is true. An unknown application that only captures
// gets 0.6; a known one that also plays and is in a call reaches 0.8 + 0.1 + 0.2 = 1.1, cut to
// 1.0.
float Detector::confidence(std::string_view id, const BundleSet& input, const BundleSet& output,
                           const BundleSet& in_call) const {
  if (!input.contains(id) || is_never_meeting_app(id)) return 0.0f;
  float c = output.contains(id) ? 0.8f : 0.6f;
  if (is_known_application(id)) c += 0.1f;
  if (in_call.contains(id)) c += 0.2f;
  return std::min(c, 1.0f);
}

std::vector<CandidateTransition> Detector::evaluate(DetectClock::time_point now, const BundleSet& input,
                                                    const BundleSet& output, const BundleSet& in_call) {
  for (const auto& id : input) {
    if (!candidates_.contains(id) && !is_never_meeting_app(id)) {
      candidates_.emplace(id, CandidateState{});
      order_.push_back(id);
    }
  }
  std::vector<CandidateTransition> transitions;
  // Candidates that left `input` are still visited: they score 0 here, which is how an active one
  // comes to its end.
  for (const auto& id : order_) {
    const float c = confidence(id, input, output, in_call);
    auto& entry = candidates_.at(id);
    entry.confidence = c;
    if (entry.active) {
      if (c >= config_.end_threshold) {
        entry.below_since.reset();
        continue;
      }
      // The first low tick sets the stamp and later ones keep it; one tick back at the end
      // threshold clears it, so only an unbroken low stretch ends a meeting.
      if (!entry.below_since) entry.below_since = now;
      if (elapsed(now, *entry.below_since) >= config_.end_debounce) {
        entry.active = false;
        entry.above_since.reset();
        entry.below_since.reset();
        transitions.push_back({id, c, TransitionKind::Ended, platform_of(id)});
      }
    } else if (c >= config_.start_threshold) {
      if (!entry.above_since) entry.above_since = now;
      if (elapsed(now, *entry.above_since) >= config_.start_debounce) {
        entry.active = true;
        entry.above_since.reset();
        entry.below_since.reset();
        transitions.push_back({id, c, TransitionKind::Started, platform_of(id)});
      }
    } else {
      entry.above_since.reset();
    }
  }
  return transitions;
}

std::vector<ReportEntry> Detector::report() const {
  std::vector<ReportEntry> entries;
  for (const auto& id : order_) {
    const auto& entry = candidates_.at(id);
    // An active candidate may score 0 while its end debounce runs, and is still listed.
    if (entry.confidence > 0.0f || entry.active) entries.push_back({id, entry.confidence, entry.active});
  }
  rank_candidates(entries);
  return entries;
}

}  // namespace kelvanto::detect
