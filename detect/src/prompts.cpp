#include "kelvanto/detect/prompts.hpp"

#include <cmath>
#include <cstdlib>

#include "kelvanto/base/json_writer.hpp"

namespace kelvanto::detect {

// nlohmann widens a float to double and would write 0.699999988079071; the double read back from
// the float's own shortest text writes as 0.70000005.
nlohmann::ordered_json confidence_json(float confidence) {
  if (!std::isfinite(confidence)) return nullptr;
  return std::strtod(base::json::format_f32(confidence).c_str(), nullptr);
}

nlohmann::ordered_json to_json(const MeetingPrompt& prompt) {
  nlohmann::ordered_json out;
  out["platform"] = prompt.platform;
  out["app_label"] = prompt.app_label;
  out["bundle_id"] = prompt.bundle_id;
  out["confidence"] = confidence_json(prompt.confidence);
  out["instance_id"] = prompt.instance_id;
  return out;
}

nlohmann::ordered_json to_json(const MeetingEndPrompt& prompt) {
  nlohmann::ordered_json out;
  out["platform"] = prompt.platform;
  out["app_label"] = prompt.app_label;
  out["instance_id"] = prompt.instance_id;
  out["auto_stop_after_ms"] = prompt.auto_stop_after_ms;
  return out;
}

}  // namespace kelvanto::detect
