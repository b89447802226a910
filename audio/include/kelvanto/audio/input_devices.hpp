#pragma once

#include <chrono>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvanto/audio/audio_host.hpp"
#include "kelvanto/audio/capture_error.hpp"
#include "kelvanto/audio/capture_source.hpp"

namespace kelvanto::audio {

// Serialises microphone device setup and the device listing, process-wide.
std::timed_mutex& device_setup_lock();

// How long the microphone and system-audio set-ups wait for each step: 30 s. Test builds may
// shorten it through KELVANTO_TEST_AUDIO_WAIT_MS.
std::chrono::milliseconds capture_wait();

struct InputDeviceInfo {
  std::string id;
  std::string label;
  bool is_default = false;

  friend bool operator==(const InputDeviceInfo&, const InputDeviceInfo&) = default;
};

struct ResolvedInput {
  DeviceId device = 0;
  bool opened_as_default = false;
  bool fell_back_to_default = false;
};

// The input device named exactly `requested`, else the default input. The caller holds the
// device-setup lock.
std::expected<ResolvedInput, CaptureError> resolve_input_device(AudioHost& host,
                                                                const std::optional<std::string>& requested);
// Every named input device in the host's order; takes the device-setup lock.
std::expected<std::vector<InputDeviceInfo>, CaptureError> enumerate_input_devices(AudioHost& host);
// The default output when system-audio capture may record silence on it.
std::optional<OutputRoute> risky_output_route(AudioHost& host);
bool is_risky_transport(Transport code);
std::string_view transport_name(Transport code);
// Four characters, most significant byte first, "?" for bytes outside printable ASCII.
std::string fourcc_text(Transport code);

}  // namespace kelvanto::audio
