/*
 * Records the microphone for self-enrollment, reports its level while it runs, and ends captures
 * that go on too long. The device callback queues blocks to a delivery thread, which appends them
 * to a locked buffer and emits meter readings. The running capture sits in a slot in AppState;
 * whoever takes it out under the slot's mutex becomes the one to stop it. Call stop before
 * take_samples to get the whole recording, since blocks may still be queued until the delivery
 * thread has been joined.
 */
#include "enrollment_capture.hpp"

#include <charconv>
#include <cstdlib>
#include <string_view>

#include "../people/people_access.hpp"
#include "kelvanto/audio/capture_buffer_pool.hpp"
#include "kelvanto/audio/capture_channel.hpp"
#include "kelvanto/audio/lane_callback.hpp"
#include "kelvanto/base/log.hpp"
#include "kelvanto/base/thread_name.hpp"

namespace kelvanto::app::voices {

// Uniqueness needs just the atomic increment, not any ordering with other memory, so relaxed is
// enough. Starting at 1 keeps issued tokens apart from the 0 of an unset token_.
std::uint64_t next_capture_token() {
  static std::atomic<std::uint64_t> counter{1};
  return counter.fetch_add(1, std::memory_order_relaxed);
}

std::expected<std::shared_ptr<SelfEnrollment>, std::string> SelfEnrollment::start(
    std::shared_ptr<audio::AudioHost> host, std::optional<std::string> device, std::uint64_t token,
    LevelEmitter emit, LevelMeter::Clock clock) {
  std::shared_ptr<SelfEnrollment> enrollment(new SelfEnrollment());
  enrollment->token_ = token;
  enrollment->emit_ = std::move(emit);
  enrollment->meter_ = std::make_unique<LevelMeter>(std::move(clock));
  enrollment->capture_ = audio::mic_source_for(std::move(host), std::move(device));

  // The device thread only queues each block; a thread of ours appends, meters and emits.
  auto [sender, receiver] = audio::make_capture_channel();
  auto pool = std::make_shared<audio::CaptureBufferPool>();
  // A copy is kept for stop, because the original moves into the device callback on the next line.
  enrollment->stop_sender_ = sender;
  auto format = enrollment->capture_->start(audio::LaneCallback(std::move(sender), pool, audio::CaptureLane::Mic));
  // Returning here destroys the enrollment, whose destructor runs stop; the thread does not exist
  // yet, so there is nothing to join.
  if (!format) return std::unexpected(format.error().message());
  enrollment->sample_rate_ = format->sample_rate;
  enrollment->channels_ = format->channels;
  enrollment->rate_.store(format->sample_rate, std::memory_order_relaxed);
  enrollment->device_name_ = enrollment->capture_->name();
  enrollment->fell_back_ = enrollment->capture_->fell_back_to_default();
  // The thread holds a plain pointer on purpose: a shared_ptr would keep the object alive and its
  // destructor would not run. The pointer stays valid because stop joins the thread before the
  // members go away.
  SelfEnrollment* self = enrollment.get();
  enrollment->delivery_ = std::thread([self, pool, receiver = std::move(receiver)]() mutable {
    for (;;) {
      audio::MixerMessage message = receiver.receive();
      if (!message || message->kind == audio::CaptureMessage::Kind::Stop) return;
      self->deliver(message->samples);
      // Clearing keeps the vector's capacity, so a returned buffer can be filled again without a
      // new allocation.
      message->samples.clear();
      pool->give_back(std::move(message));
    }
  });
  return enrollment;
}

SelfEnrollment::~SelfEnrollment() {
  (void)stop();
}

// Runs on the delivery thread. The lock covers the append alone, so a slow emitter does not hold
// up take_samples. The emitter must not call stop, which would make the thread join itself.
void SelfEnrollment::deliver(std::span<const float> block) {
  std::size_t buffered = 0;
  {
    std::lock_guard lock(samples_mutex_);
    samples_.insert(samples_.end(), block.begin(), block.end());
    buffered = samples_.size();
  }
  const auto reading = meter_->feed(block);
  // The audio is already stored at this point; a block without a reading merely sends no event.
  if (!reading || !emit_) return;
  // At least 1, so the division below cannot be by zero.
  const std::uint32_t rate = std::max<std::uint32_t>(rate_.load(std::memory_order_relaxed), 1);
  nlohmann::ordered_json payload = nlohmann::ordered_json::object();
  payload["token"] = token_;
  payload["rms"] = reading->rms;
  payload["peak"] = reading->peak;
  payload["rms_db"] = reading->rms_db;
  payload["voiced_secs"] = static_cast<float>(buffered / rate);
  emit_(payload);
}

// The device stops first, then the Stop message is queued behind the blocks already waiting, and
// the join lets them reach the buffer. A device error is kept and returned at the end, so the
// thread is shut down regardless. A repeated call does nothing and reports success. stopped_ is a
// plain bool, so calls must not overlap.
std::expected<void, std::string> SelfEnrollment::stop() {
  if (stopped_) return {};
  stopped_ = true;
  std::expected<void, std::string> outcome;
  if (capture_) {
    if (auto stopped = capture_->stop(); !stopped) outcome = std::unexpected(stopped.error().message());
  }
  if (stop_sender_) {
    (void)stop_sender_->send(audio::make_stop_message());
    stop_sender_.reset();
  }
  if (delivery_.joinable()) delivery_.join();
  return outcome;
}

std::vector<float> SelfEnrollment::take_samples() {
  std::lock_guard lock(samples_mutex_);
  return std::exchange(samples_, {});
}

std::shared_ptr<SelfEnrollment> take_self_enrollment(AppState& state, std::optional<std::uint64_t> token) {
  // The token check and the take happen under one lock, so a finish cannot slip in between.
  std::lock_guard lock(state.self_enrollment.mutex);
  if (!state.self_enrollment.value) return nullptr;
  if (token && state.self_enrollment.value->token() != *token) return nullptr;
  return std::exchange(state.self_enrollment.value, nullptr);
}

void stop_self_enrollment(AppState& state, std::optional<std::uint64_t> token) {
  // The slot's mutex is released before stop, which may wait for the delivery thread.
  auto enrollment = take_self_enrollment(state, token);
  if (!enrollment) return;
  if (auto stopped = enrollment->stop(); !stopped)
    base::log::warn(people::kCommandsLogTarget, "self-enroll stop failed: {}", stopped.error());
}

std::chrono::milliseconds enrollment_watchdog_delay() {
  if (const char* text = std::getenv("KELVANTO_TEST_ENROLL_WATCHDOG_MS")) {
    std::uint64_t value = 0;
    const std::string_view view(text);
    // The whole text must be a number: "500" gives 500 ms, while "500ms" and "-5" fall back to
    // 60,000 ms.
    if (auto [end, error] = std::from_chars(view.data(), view.data() + view.size(), value);
        error == std::errc() && end == view.data() + view.size())
      return std::chrono::milliseconds(value);
  }
  return std::chrono::milliseconds(kEnrollmentMaxMs);
}

// The weak pointer lets AppState go away during the sleep. The token protects a later capture: if
// number 3 has finished and 4 is running, the watchdog for 3 finds no match and leaves 4 alone.
void self_enroll_watchdog(std::weak_ptr<AppState> state, std::uint64_t token, std::chrono::milliseconds delay) {
  base::set_current_thread_name("kelvanto-self-enroll-watchdog");
  // sleep_for resumes after interrupted sleeps on its own.
  std::this_thread::sleep_for(delay);
  if (const auto alive = state.lock()) stop_self_enrollment(*alive, token);
}

}  // namespace kelvanto::app::voices
