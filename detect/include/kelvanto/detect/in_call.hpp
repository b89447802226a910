#pragma once

#include <string>

#include "kelvanto/detect/accessibility.hpp"
#include "kelvanto/detect/detector.hpp"
#include "kelvanto/detect/workspace.hpp"

namespace kelvanto::detect {

inline constexpr std::string_view kDefaultMeetHost = "meet.google.com";

struct InCall {
  BundleSet in_call;
  bool meet = false;
};

// Direct evidence of a live call for the microphone users: Zoom's meeting menu, a Teams meeting
// window, a Slack huddle window, a Meet page in a browser. Failures end only their own step.
InCall probe_in_call(Accessibility& accessibility, Workspace& workspace, const BundleSet& input,
                     std::string_view meet_host = kDefaultMeetHost);

}  // namespace kelvanto::detect
