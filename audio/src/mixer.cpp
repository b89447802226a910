/*
 * Turns captured runs of samples into stereo frames, microphone left and system audio right, and
 * feeds them to a recording writer and an optional live listener. The worker resamples each run it
 * receives into its lane's queue, and with two lanes only frames that both queues can supply are
 * mixed. A silent lane is padded with zeros so it cannot hold back the other. At a Stop marker or
 * when all senders are gone, the queues are drained and the file is finalized; after an error, a
 * separate path still tries to save what is queued.
 */
#include "kelvanto/audio/mixer.hpp"

#include <algorithm>
#include <cmath>

#include "kelvanto/base/log.hpp"

namespace kelvanto::audio {
namespace {

namespace log = base::log;
constexpr std::string_view kTarget = "kelvanto_audio::recorder";
// Exactly the single-precision value of 0.003, compared in double precision.
constexpr double kAudibleRms = static_cast<double>(0.003f);

std::uint64_t elapsed_since(std::chrono::steady_clock::time_point start) {
  const auto now = std::chrono::steady_clock::now();
  // A start later than now would give a negative count, which the unsigned cast would turn into a
  // huge time.
  if (now < start) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count());
}

// Folds one run into the lane's level figures. The run must not be empty, or the mean divides by
// zero. A load followed by a store is not one atomic step, so a single thread must do the
// updating.
void update_health(LaneHealth& health, std::span<const float> run, std::uint64_t elapsed_ms) {
  constexpr auto relaxed = std::memory_order_relaxed;
  double sum = 0.0;
  for (const float s : run) sum += static_cast<double>(s) * static_cast<double>(s);
  const double x = std::sqrt(sum / static_cast<double>(run.size()));
  const float r = static_cast<float>(x);
  const float previous = health.rms.load(relaxed);
  // Rises are followed faster than falls. From 0.1 a run at 0.3 gives 0.5 * 0.1 + 0.5 * 0.3 = 0.2;
  // from 0.2 a silent run gives 0.85 * 0.2 = 0.17.
  const float alpha = r > previous ? 0.5f : 0.85f;
  const float rms = alpha * previous + (1.0f - alpha) * r;
  health.rms.store(rms, relaxed);
  if (rms > health.peak_rms.load(relaxed)) health.peak_rms.store(rms, relaxed);
  health.samples.fetch_add(run.size(), relaxed);
  health.last_samples_ms.store(elapsed_ms, relaxed);
  // Tests the level of this run alone, not the smoothed one, so audibility neither lags at the
  // onset nor lingers through the decay.
  if (x >= kAudibleRms) {
    health.ever_audible.store(true, relaxed);
    health.last_audible_ms.store(elapsed_ms, relaxed);
  }
}

void call_sink(const LiveAudioSink* sink, const std::vector<StereoFrame>& frames) {
  if (sink == nullptr || !*sink || frames.empty()) return;
  const std::vector<float> mono = live_mono(frames);
  (*sink)(mono);
}

// A lane that has sent nothing for kLaneStallMs while the other holds more than that much audio
// is filled with silence up to the other's length, for as long as it stays quiet.
void pad_stalled_lane(LaneResampler& quiet, MixerLanes::LaneActivity& activity, CaptureLane quiet_lane,
                      const LaneResampler& other, std::uint64_t elapsed_ms) {
  const std::size_t queued = other.output().size();
  const std::size_t have = quiet.output().size();
  // The two conditions only guard the start. Once padding is set, later calls top the lane up at
  // once, until mixer_step clears the flag when a real run arrives.
  if (!activity.padding) {
    const bool silent = elapsed_ms >= activity.last_run_ms + kLaneStallMs;
    const bool backlog = queued > have + kLaneStallMs * kLaneRate / 1000;
    if (!silent || !backlog) return;
    activity.padding = true;
    log::warn(
        kTarget,
        "KVT-994: {} lane has sent nothing for {} s while the {} lane holds {:.1} s; padding it with silence "
        "so the recording keeps reaching the file",
        lane_name(quiet_lane), kLaneStallMs / 1000,
        lane_name(quiet_lane == CaptureLane::Mic ? CaptureLane::System : CaptureLane::Mic),
        static_cast<double>(queued - have) / kLaneRate);
  }
  // With 5000 samples queued on the other lane and 1200 here, 3800 zeros are added and both can be
  // mixed to the end.
  if (queued > have) quiet.output().insert(quiet.output().end(), queued - have, 0.0f);
}

}  // namespace

std::vector<float> live_mono(const std::vector<StereoFrame>& frames) {
  std::vector<float> mono;
  mono.reserve(frames.size());
  // Loud moments on both sides can add up past full scale: 0.8 + 0.7 = 1.5 becomes 1.0.
  for (const StereoFrame& f : frames) mono.push_back(std::clamp(f.left + f.right, -1.0f, 1.0f));
  return mono;
}

// Takes out what can be paired now. With 5 microphone and 3 system samples it returns 3 frames and
// leaves 2 microphone samples for the next call, which keeps the lanes aligned.
std::vector<StereoFrame> mix_ready_frames(MixerLanes& lanes) {
  auto& mic = lanes.mic.output();
  std::vector<StereoFrame> frames;
  if (!lanes.system) {
    frames.reserve(mic.size());
    for (const float s : mic) frames.push_back({s, 0.0f});
    mic.clear();
    return frames;
  }
  auto& system = lanes.system->output();
  const std::size_t n = std::min(mic.size(), system.size());
  frames.reserve(n);
  for (std::size_t i = 0; i < n; ++i) frames.push_back({mic[i], system[i]});
  mic.erase(mic.begin(), mic.begin() + static_cast<std::ptrdiff_t>(n));
  system.erase(system.begin(), system.begin() + static_cast<std::ptrdiff_t>(n));
  return frames;
}

// Goes by the longer queue, unlike mix_ready_frames, so unpaired samples are kept: 5 and 3 samples
// give 5 frames, the last 2 with audio on one side only. If a flush fails, it returns before
// either queue is cleared.
std::expected<std::vector<StereoFrame>, CaptureError> drain_tail_frames(MixerLanes& lanes) {
  if (auto flushed = lanes.mic.flush(); !flushed) return std::unexpected(flushed.error());
  if (lanes.system) {
    if (auto flushed = lanes.system->flush(); !flushed) return std::unexpected(flushed.error());
  }
  auto& mic = lanes.mic.output();
  std::deque<float>* system = lanes.system ? &lanes.system->output() : nullptr;
  const std::size_t system_size = system ? system->size() : 0;
  const std::size_t n = std::max(mic.size(), system_size);
  std::vector<StereoFrame> frames(n);
  for (std::size_t i = 0; i < mic.size(); ++i) frames[i].left = mic[i];
  for (std::size_t i = 0; i < system_size; ++i) frames[i].right = (*system)[i];
  mic.clear();
  if (system) system->clear();
  return frames;
}

std::expected<StepResult, CaptureError> mixer_step(MixerLanes& lanes, RecordingWriter& writer,
                                                   MixerMessage message, CaptureHealth& health,
                                                   std::uint64_t elapsed_ms, const LiveAudioSink* live_sink,
                                                   CaptureBufferPool& pool) {
  if (message->kind == CaptureMessage::Kind::Stop) return StepResult::Stop;

  const CaptureLane lane = message->lane;
  // With no system lane every run goes into the microphone's queue, whatever its label; the health
  // figures below still go by the label.
  const bool is_mic = lane == CaptureLane::Mic || !lanes.system;
  LaneResampler& resampler = is_mic ? lanes.mic : *lanes.system;
  auto& activity = is_mic ? lanes.mic_activity : lanes.system_activity;
  const std::span<const float> run(message->samples);
  if (!run.empty()) {
    update_health(lane == CaptureLane::Mic ? health.mic : health.system, run, elapsed_ms);
    activity.last_run_ms = elapsed_ms;
    activity.padding = false;
  }
  if (auto pushed = resampler.push(run); !pushed) return std::unexpected(pushed.error());
  if (lanes.system) {
    // Done after the push and before mixing, so the fresh samples count towards the backlog and
    // the zeros can be paired in this same step.
    pad_stalled_lane(lanes.mic, lanes.mic_activity, CaptureLane::Mic, *lanes.system, elapsed_ms);
    pad_stalled_lane(*lanes.system, lanes.system_activity, CaptureLane::System, lanes.mic, elapsed_ms);
  }
  const std::vector<StereoFrame> frames = mix_ready_frames(lanes);
  lanes.frames_out += frames.size();
  // The run points into message->samples, so the buffer may go back only once the resampler has
  // taken the run in.
  pool.give_back(std::move(message));
  call_sink(live_sink, frames);
  if (auto wrote = writer.write_frames(frames); !wrote) return std::unexpected(wrote.error());
  return StepResult::Continue;
}

// Makes up the time a lane missed at the end of the recording. At a rate of 48000, 10000 ms would
// make 480000 frames due; with 470000 already mixed and 1000 queued, a lane gets 9000 zeros.
void pad_lanes_to_clock(MixerLanes& lanes, std::uint64_t elapsed_ms) {
  const std::uint64_t frames_written = lanes.frames_out;
  const std::uint64_t due = elapsed_ms * kLaneRate / 1000;
  if (due <= frames_written) return;
  const auto pad = [&](LaneResampler& lane, const MixerLanes::LaneActivity& activity, CaptureLane name) {
    // A last_run_ms of 0 counts as a lane that has sent nothing at all, which is left alone, as is
    // one heard within kLaneGoneMs.
    if (activity.last_run_ms == 0 || elapsed_ms < activity.last_run_ms + kLaneGoneMs) return;
    const std::uint64_t have = frames_written + lane.output().size();
    if (have >= due) return;
    log::warn(kTarget,
              "{} lane sent nothing in the last {:.1} s of the recording; its time is kept with silence",
              lane_name(name), static_cast<double>(elapsed_ms - activity.last_run_ms) / 1000);
    lane.output().insert(lane.output().end(), due - have, 0.0f);
  };
  pad(lanes.mic, lanes.mic_activity, CaptureLane::Mic);
  if (lanes.system) pad(*lanes.system, lanes.system_activity, CaptureLane::System);
}

DrainedRecording mixer_stop_drain(MixerLanes& lanes, RecordingWriter writer, const LiveAudioSink* live_sink,
                                  std::uint64_t elapsed_ms) {
  DrainedRecording drained;
  // Padding has to come first, because the drain empties the queues and takes its length from
  // them.
  pad_lanes_to_clock(lanes, elapsed_ms);
  if (auto tail = drain_tail_frames(lanes); !tail) {
    drained.error = std::move(tail.error());
  } else {
    call_sink(live_sink, *tail);
    if (auto wrote = writer.write_frames(*tail); !wrote) drained.error = std::move(wrote.error());
  }
  // Finalizes even after a failed drain or write, but the first error is the one kept.
  if (auto done = writer.finalize(); !done && !drained.error) drained.error = std::move(done.error());
  drained.samples_written = writer.samples_written();
  return drained;
}

// Best effort: the caller already holds the fault to report, so errors here are only logged and
// finalize still runs.
std::uint64_t finalize_after_fault(MixerLanes& lanes, RecordingWriter writer,
                                   const LiveAudioSink* live_sink) {
  if (auto tail = drain_tail_frames(lanes)) {
    call_sink(live_sink, *tail);
    if (auto wrote = writer.write_frames(*tail); !wrote) {
      log::warn(kTarget, "KVT-994: writing resampler tail after fault failed: {}", wrote.error().message());
    }
  } else {
    log::warn(kTarget, "KVT-994: flushing mixer tail after fault failed: {}", tail.error().message());
  }
  if (auto done = writer.finalize(); !done) {
    log::error(
        kTarget,
        "KVT-994: finalizing partial recording after fault failed (file may be truncated/undecodable): {}",
        done.error().message());
  }
  return writer.samples_written();
}

void log_pool_stats(const CaptureBufferPool& pool) {
  if (const std::uint64_t misses = pool.cold_misses(); misses > 0) {
    log::warn(
        kTarget,
        "capture buffer pool cold-missed {} time(s): the audio callback allocated on the real-time thread "
        "because the pool was empty — consider raising CAPTURE_POOL_SLOTS (KVT-991)",
        misses);
  } else {
    log::debug(kTarget, "capture buffer pool: 0 cold misses (no real-time allocation)");
  }
}

MixerOutcome mixer_worker(MixerInputs inputs) {
  MixerLanes& lanes = inputs.lanes;
  const LiveAudioSink* sink = inputs.live_sink.get();
  // Moves the writer out of inputs, so the worker must return right after calling it.
  auto fault = [&](CaptureError error, std::string_view when) {
    log::error(kTarget, "KVT-994: mixer worker fault {}: {} — finalizing partial recording", when,
               error.message());
    const std::uint64_t written = finalize_after_fault(lanes, std::move(inputs.writer), sink);
    log_pool_stats(*inputs.pool);
    return MixerOutcome{MixerOutcome::Kind::Fault, std::move(error), written};
  };

  bool stopped = false;
  while (!stopped) {
    MixerMessage message = inputs.receiver.receive();
    if (!message) break;  // every sender gone
    auto step = mixer_step(lanes, inputs.writer, std::move(message), *inputs.health,
                           elapsed_since(inputs.start), sink, *inputs.pool);
    if (!step) return fault(std::move(step.error()), "mid-recording");
    stopped = *step == StepResult::Stop;
  }
  // Runs that arrived behind the Stop marker are still mixed.
  while (stopped) {
    // Polls without waiting, so the worker moves on as soon as the queue is empty; a second Stop
    // also ends the loop.
    auto [poll, message] = inputs.receiver.try_receive();
    if (poll != CaptureReceiver::Poll::Message) break;
    auto step = mixer_step(lanes, inputs.writer, std::move(message), *inputs.health,
                           elapsed_since(inputs.start), sink, *inputs.pool);
    if (!step) return fault(std::move(step.error()), "while draining at stop");
    if (*step == StepResult::Stop) break;
  }

  auto drained = mixer_stop_drain(lanes, std::move(inputs.writer), sink, elapsed_since(inputs.start));
  if (drained.error)
    return MixerOutcome{MixerOutcome::Kind::DrainFailed, std::move(drained.error), drained.samples_written};
  log_pool_stats(*inputs.pool);
  return MixerOutcome{MixerOutcome::Kind::Clean, std::nullopt, drained.samples_written};
}

}  // namespace kelvanto::audio
