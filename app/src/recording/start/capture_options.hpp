#pragma once

#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "kelvanto/app/recording.hpp"

namespace kelvanto::app::recording {

// The `options` argument of start_capture: absent or null for none, an object, or the array
// [system_audio, mic_device_id]. The error is the bridge's "invalid args `options` …" text.
std::expected<std::optional<CaptureOptions>, std::string> read_capture_options(const nlohmann::json& args);

// The `options` argument of stop_capture: absent, null, an object or the array [title].
std::expected<std::optional<StopOptions>, std::string> read_stop_options(const nlohmann::json& args);

}  // namespace kelvanto::app::recording
