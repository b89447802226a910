/*
 * Runs a short microphone test that shows the user live levels. start_mic_test opens a capture
 * whose blocks travel through a channel to a meter thread, which sums them and emits level events.
 * A single slot in the application state holds the current test, and whoever moves it out under
 * the slot's mutex is the one that stops it. That may be the stop command, the next start, or a
 * detached watchdog that enforces the time limit; tokens keep an old watchdog away from a newer
 * test.
 */
#include <cmath>
#include <system_error>
#include <thread>

#include "../recording_families.hpp"
#include "kelvanto/app/app_state.hpp"
#include "kelvanto/audio/capture_buffer_pool.hpp"
#include "kelvanto/audio/capture_channel.hpp"
#include "kelvanto/audio/lane_callback.hpp"
#include "kelvanto/base/json_writer.hpp"
#include "kelvanto/base/log.hpp"
#include "kelvanto/base/thread_name.hpp"

namespace kelvanto::app {

MicTest::~MicTest() {
  // The capture holds the channel's sending end: releasing it lets the meter run dry and end.
  capture.reset();
  // There is no meter thread yet when the capture failed to start.
  if (!meter.joinable()) return;
  // The meter itself may let the last owner of the program go while it sends an event.
  if (meter.get_id() == std::this_thread::get_id()) {
    // A thread cannot join itself; std::thread reports that as an error, which would escape from a
    // destructor.
    meter.detach();
  } else {
    meter.join();
  }
}

namespace recording {
namespace {

using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;
using MicTestSlot = std::shared_ptr<Guarded<std::unique_ptr<MicTest>>>;

// The start reply states this limit separately as max_duration_ms, so the two have to change
// together.
constexpr std::chrono::seconds kTestLength{10};
constexpr std::chrono::milliseconds kLevelInterval{100};
constexpr float kFloorDb = -90.0f;

std::atomic<std::uint64_t> next_token{1};

Json f32(float value) {
  return Json::parse(base::json::format_f32(value));
}

float decibels(float level) {
  // Written as a negated comparison so that NaN takes this branch along with zero and negative
  // levels. Otherwise 1.0 gives 0 dB and 0.1 gives -20 dB, while 0.00001 would give -100 and is
  // raised to -90.
  if (!(level > 0.0f)) return kFloorDb;
  return std::max(kFloorDb, 20.0f * std::log10(level));
}

// Sums what the capture delivers and sends "mic_test:level" at most every 100 ms.
class LevelMeter {
 public:
  LevelMeter(shell::WeakAppHandle app, std::uint64_t token) : app_(std::move(app)), token_(token) {}

  void take(std::span<const float> block) {
    for (const float sample : block) {
      sum_squares_ += double(sample) * double(sample);
      peak_ = std::max(peak_, std::fabs(sample));
    }
    count_ += block.size();
    // Empty blocks may arrive before any sample has, and the mean below divides by the count.
    if (count_ == 0) return;
    const auto now = Clock::now();
    // Blocks that come too early stay in the sums, so the next event covers all audio since the
    // previous one. The first block with samples is reported at once.
    if (last_event_ && (now < *last_event_ || now - *last_event_ < kLevelInterval)) return;
    const auto rms = static_cast<float>(std::sqrt(sum_squares_ / double(count_)));
    const float peak = peak_;
    sum_squares_ = 0;
    count_ = 0;
    peak_ = 0;
    last_event_ = now;
    const float rms_db = rms == 0.0f ? kFloorDb : decibels(rms);
    const auto app = app_.lock();
    if (!app) return;
    (void)app->emit("mic_test:level", Json{{"token", token_},
                                           {"rms", f32(rms)},
                                           {"peak", f32(peak)},
                                           {"rms_db", f32(rms_db)},
                                           {"peak_db", f32(decibels(peak))}});
  }

 private:
  // Weak: the test lives in the application state, which must be able to end it.
  shell::WeakAppHandle app_;
  std::uint64_t token_;
  double sum_squares_ = 0;
  std::uint64_t count_ = 0;
  float peak_ = 0;
  std::optional<Clock::time_point> last_event_;
};

// Ends when receive() yields nothing, which the destructor of MicTest brings about by releasing
// the capture before it joins.
void meter_loop(audio::CaptureReceiver receiver, std::shared_ptr<audio::CaptureBufferPool> pool,
                LevelMeter meter) {
  while (auto message = receiver.receive()) {
    meter.take(message->samples);
    pool->give_back(std::move(message));
  }
}

// Without a token, stops whatever test is in the slot; with one, only that very test.
void mic_test_stop(const MicTestSlot& slot, const shell::AppHandle& app, std::optional<std::uint64_t> token) {
  std::unique_ptr<MicTest> test;
  {
    std::lock_guard lock(slot->mutex);
    if (!slot->value || (token && slot->value->token != *token)) return;
    // Moving the test out under the lock gives it to one caller only. Stopping the device and
    // joining the meter can take time, so both happen after the lock is released.
    test = std::move(slot->value);
  }
  const auto now = Clock::now();
  const auto elapsed =
      now < test->started
          ? 0
          : std::chrono::duration_cast<std::chrono::milliseconds>(now - test->started).count();
  if (auto stopped = test->capture->stop(); !stopped) {
    base::log::warn("kelvanto_lib::commands", "mic test stop failed: {}", stopped.error().message());
  }
  const auto tested = test->token;
  test.reset();  // after the meter's last event
  (void)app.emit("mic_test:stopped",
                 Json{{"token", tested}, {"elapsed_ms", static_cast<std::uint64_t>(elapsed)}});
}

// Sleeps the full length even if the test ends early. It then finds the slot empty or another
// token in it, and does nothing.
void watchdog(MicTestSlot slot, shell::WeakAppHandle weak, std::uint64_t token) {
  base::set_current_thread_name("kelvanto-mic-test-watchdog");
  std::this_thread::sleep_for(kTestLength);
  if (const auto app = weak.lock()) mic_test_stop(slot, *app, token);
}

CommandReply start_mic_test(CommandContext& context) {
  auto requested = context.args().optional_string("deviceId");
  if (!requested) return std::unexpected(requested.error());
  auto state = context.state();
  if (!state) return std::unexpected(state.error());
  const MicTestSlot slot = (*state)->mic_test;
  // Ends a running test before the new one opens its device.
  mic_test_stop(slot, context.app(), std::nullopt);
  std::optional<std::string> device = *requested && !(*requested)->empty() ? *requested : std::nullopt;
  const std::uint64_t token = next_token.fetch_add(1);
  if (!(*state)->audio_hosts || !(*state)->audio_hosts->devices)
    return std::unexpected(std::string("no default input device available"));

  auto test = std::make_unique<MicTest>();
  test->token = token;
  test->capture = audio::mic_source_for((*state)->audio_hosts->devices, device);
  auto [sender, receiver] = audio::make_capture_channel();
  auto pool = std::make_shared<audio::CaptureBufferPool>();
  if (auto started =
          test->capture->start(audio::LaneCallback(std::move(sender), pool, audio::CaptureLane::Mic));
      !started) {
    return std::unexpected(started.error().message());
  }
  // Started only once the capture runs, so a failed start leaves no thread behind. Blocks
  // delivered in the meantime wait in the channel.
  test->meter = std::thread(meter_loop, std::move(receiver), pool, LevelMeter(context.app().weak(), token));
  // Without its watchdog the test would have no time limit, so it is given up. Returning destroys
  // it, which also ends the meter.
  try {
    std::thread(watchdog, slot, context.app().weak(), token).detach();
  } catch (const std::system_error& error) {
    (void)test->capture->stop();
    return std::unexpected(fmt::format("could not spawn mic-test watchdog: {}", error.what()));
  }
  // Built while the test is still owned here, since the pointer is empty once it has moved into
  // the slot.
  Json reply{{"token", token},
             {"max_duration_ms", std::uint64_t(10000)},
             {"active_device", test->capture->name()},
             {"fell_back_to_default", test->capture->fell_back_to_default()}};
  if (device) reply["requested_device_id"] = *device;
  test->started = Clock::now();
  // Declared outside the locked block so that a test stored by a concurrent start is destroyed,
  // and its meter joined, only after the mutex is free.
  std::unique_ptr<MicTest> replaced;
  {
    std::lock_guard lock(slot->mutex);
    replaced = std::exchange(slot->value, std::move(test));
  }
  return reply;
}

// Replies null whether or not a test was running, so calling it twice does no harm.
CommandReply stop_mic_test(CommandContext& context) {
  if (const auto state = context.app().try_state<AppState>())
    mic_test_stop(state->mic_test, context.app(), std::nullopt);
  return Json(nullptr);
}

}  // namespace

Added add_mic_test_commands(CommandTable& table) {
  if (auto added = table.add({"start_mic_test", CommandMode::task, start_mic_test}); !added) return added;
  return table.add({"stop_mic_test", CommandMode::task, stop_mic_test});
}

}  // namespace recording
}  // namespace kelvanto::app
