#pragma once

// The self-enrollment capture: the microphone running into a shared buffer, a level meter
// feeding "self_enroll:level", and the 60-s watchdog.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kelvanto/app/app_state.hpp"
#include "kelvanto/audio/audio_host.hpp"
#include "kelvanto/audio/mic_capture.hpp"
#include "level_meter.hpp"

namespace kelvanto::app::voices {

inline constexpr std::uint64_t kEnrollmentMaxMs = 60'000;

// Tokens of enrollment captures and microphone tests, from one counter whose first value is 1.
std::uint64_t next_capture_token();

using LevelEmitter = std::function<void(const nlohmann::ordered_json& payload)>;

class SelfEnrollment {
 public:
  // Opens the microphone; the CaptureError text on failure.
  static std::expected<std::shared_ptr<SelfEnrollment>, std::string> start(
      std::shared_ptr<audio::AudioHost> host, std::optional<std::string> device, std::uint64_t token,
      LevelEmitter emit, LevelMeter::Clock clock);
  ~SelfEnrollment();

  std::uint64_t token() const { return token_; }
  std::uint32_t sample_rate() const { return sample_rate_; }
  std::uint16_t channels() const { return channels_; }
  const std::string& device_name() const { return device_name_; }
  bool fell_back_to_default() const { return fell_back_; }

  // Ends the stream and the delivery thread; the audio stays until taken.
  std::expected<void, std::string> stop();
  std::vector<float> take_samples();

 private:
  SelfEnrollment() = default;
  void deliver(std::span<const float> block);

  std::unique_ptr<audio::MicCapture> capture_;
  std::thread delivery_;
  std::optional<audio::CaptureSender> stop_sender_;
  std::mutex samples_mutex_;
  std::vector<float> samples_;
  std::atomic<std::uint32_t> rate_{0};
  std::unique_ptr<LevelMeter> meter_;
  LevelEmitter emit_;
  std::uint64_t token_ = 0;
  std::uint32_t sample_rate_ = 0;
  std::uint16_t channels_ = 0;
  std::string device_name_;
  bool fell_back_ = false;
  bool stopped_ = false;
};

// Takes the capture out of the slot, or the one with `token` only; none when the slot held
// another or nothing.
std::shared_ptr<SelfEnrollment> take_self_enrollment(AppState& state, std::optional<std::uint64_t> token = {});

// Takes out and stops the capture in progress, dropping its audio ("self-enroll stop failed: {}"
// is logged when the microphone would not stop).
void stop_self_enrollment(AppState& state, std::optional<std::uint64_t> token = {});

// How long the watchdog lets a capture run: 60 s, or KELVANTO_TEST_ENROLL_WATCHDOG_MS.
std::chrono::milliseconds enrollment_watchdog_delay();

// The body of the "kelvanto-self-enroll-watchdog" thread.
void self_enroll_watchdog(std::weak_ptr<AppState> state, std::uint64_t token, std::chrono::milliseconds delay);

}  // namespace kelvanto::app::voices
