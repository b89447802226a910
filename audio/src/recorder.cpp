/*
 * Runs one capture at a time, from opening the sources to the summary of the finished file.
 * Starting connects the microphone and, if asked for, system audio to one channel, then hands its
 * receiving end, the resamplers and the file writer to a mixer thread. Stopping halts the sources,
 * sends the mixer a stop message, joins it and judges its outcome. `mutex_` is held for the whole
 * of a start or stop, so a status query waits for either to end; the live sink has a mutex of its
 * own and can be replaced meanwhile.
 */
#include "kelvanto/audio/recorder.hpp"

#include <fmt/format.h>

#include <atomic>
#include <system_error>
#include <thread>

#include "kelvanto/audio/capture_buffer_pool.hpp"
#include "kelvanto/audio/capture_channel.hpp"
#include "kelvanto/audio/mixer.hpp"
#include "kelvanto/base/log.hpp"
#include "kelvanto/base/thread_name.hpp"

namespace kelvanto::audio {
namespace {

namespace log = base::log;
constexpr std::string_view kTarget = "kelvanto_audio::recorder";

std::uint64_t millis_since(std::chrono::steady_clock::time_point start) {
  const auto now = std::chrono::steady_clock::now();
  // A start later than now would give a negative count, which becomes a huge number once unsigned.
  if (now < start) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count());
}

// For paths that already have an error to return, so a failed stop is dropped. A null source is
// accepted, as the system lane is optional.
void stop_quietly(const std::unique_ptr<CaptureSource>& source) {
  if (source) (void)source->stop();
}

}  // namespace

// What the recorder owns while a capture runs. Destroying it releases the capture without a
// stop: sources first (system, then microphone), then the recorder's sender, so the mixer sees
// its channel close, writes the tail and finalises the file. It is joined rather than left
// running, so the file is complete before the recorder is gone and no thread outlives it.
struct Recorder::ActiveCapture {
  ~ActiveCapture() {
    system.reset();
    mic.reset();
    stop_sender = CaptureSender();
    // Already joined after a normal stop, and never started when thread creation failed.
    if (mixer.joinable()) mixer.join();
  }

  CaptureSender stop_sender;
  std::string capture_id;
  std::filesystem::path path;
  std::string source;
  // Steady time, for durations; `started_at` is the wall-clock time and may jump with the system
  // clock.
  std::chrono::steady_clock::time_point start;
  std::unique_ptr<CaptureSource> mic;
  std::unique_ptr<CaptureSource> system;
  std::thread mixer;
  // Set by the mixer thread when it returns; empty when it ended by an exception.
  std::shared_ptr<std::optional<MixerOutcome>> outcome;
  // Set by the mixer thread when it ended on a fault, for `status`.
  std::shared_ptr<std::atomic<bool>> faulted = std::make_shared<std::atomic<bool>>(false);
  base::UtcInstant started_at;
};

Recorder::Recorder() : Recorder(no_capture_sources()) {}

Recorder::Recorder(std::shared_ptr<CaptureSourceFactory> sources, base::Clock& clock)
    : sources_(std::move(sources)), clock_(clock) {}

// Defined here, where `ActiveCapture` is complete. Destroying a recorder in mid-capture therefore
// blocks until the mixer has ended.
Recorder::~Recorder() = default;

// A running capture keeps the sink it picked up at its start; a change, or clearing it with
// nullopt, takes effect with the next one.
void Recorder::set_live_sink(std::optional<LiveAudioSink> sink) {
  std::shared_ptr<const LiveAudioSink> next;
  if (sink) next = std::make_shared<const LiveAudioSink>(std::move(*sink));
  std::lock_guard lock(sink_mutex_);
  live_sink_ = std::move(next);
}

// Steps that can fail come first and `active_` is set last, so a failed start leaves the recorder
// idle and ready for another try.
std::expected<CaptureStarted, CaptureError> Recorder::start(std::filesystem::path output,
                                                            const RecorderOptions& options) {
  std::lock_guard lock(mutex_);
  if (active_) return std::unexpected(CaptureError::already_capturing());

  // A bare name such as "a.wav" has no parent and needs no directory. Directories that already
  // exist are no error.
  if (output.has_parent_path()) {
    std::error_code error;
    std::filesystem::create_directories(output.parent_path(), error);
    if (error) return std::unexpected(CaptureError::io(base::IoError{error}));
  }

  // Read once, so the capture's id and its reported start time agree.
  const base::UtcInstant started_at = clock_.now_utc();
  const std::string capture_id = capture_id_for(started_at);

  std::unique_ptr<CaptureSource> mic = sources_->microphone(options.mic_device_id);
  auto [sender, receiver] = make_capture_channel();
  auto pool = std::make_shared<CaptureBufferPool>();

  auto mic_format = mic->start(LaneCallback(sender, pool, CaptureLane::Mic));
  if (!mic_format) return std::unexpected(mic_format.error());

  std::unique_ptr<CaptureSource> system;
  std::optional<SourceFormat> system_format;
  std::optional<OutputRoute> route_warning;
  if (options.system_audio) {
    system = sources_->system_audio();
    auto started = system->start(LaneCallback(sender, pool, CaptureLane::System));
    if (!started) {
      // The microphone is already running by now, so it has to be stopped before the error goes
      // back.
      stop_quietly(mic);
      return std::unexpected(started.error());
    }
    system_format = *started;
    route_warning = sources_->risky_output_route();
  }
  auto stop_sources = [&] {
    stop_quietly(mic);
    stop_quietly(system);
  };

  // Resamplers need the formats the sources report, and those are known only once they have
  // started; hence every failure from here on must stop the sources.
  auto mic_lane = LaneResampler::create(*mic_format);
  if (!mic_lane) {
    stop_sources();
    return std::unexpected(mic_lane.error());
  }
  std::optional<LaneResampler> system_lane;
  if (system_format) {
    auto lane = LaneResampler::create(*system_format);
    if (!lane) {
      stop_sources();
      return std::unexpected(lane.error());
    }
    system_lane = std::move(*lane);
  }

  // Opened after the sources and resamplers are up, so a device that refuses to start fails before
  // the output is touched.
  auto writer = RecordingWriter::create(output, kRecordingFormat);
  if (!writer) {
    stop_sources();
    return std::unexpected(writer.error());
  }

  // The mixer gets this same object, so it is reset before that thread exists.
  health_->reset(options.system_audio);
  std::shared_ptr<const LiveAudioSink> live_sink;
  {
    // Taken inside `mutex_`; `set_live_sink` takes the sink mutex alone, so the two cannot
    // deadlock.
    std::lock_guard sink_lock(sink_mutex_);
    live_sink = live_sink_;
  }

  auto capture = std::make_unique<ActiveCapture>();
  // Taken once the sources run, so time spent opening devices does not count towards the duration.
  capture->start = std::chrono::steady_clock::now();
  capture->outcome = std::make_shared<std::optional<MixerOutcome>>();
  MixerInputs inputs{std::move(receiver),
                     MixerLanes(std::move(*mic_lane), std::move(system_lane)),
                     std::move(*writer),
                     capture->start,
                     health_,
                     std::move(live_sink),
                     std::move(pool)};
  try {
    // The thread shares ownership of the outcome and the flag and holds no pointer to the capture,
    // which is still local here and moves into `active_` later.
    capture->mixer = std::thread(
        [inputs = std::move(inputs), outcome = capture->outcome, faulted = capture->faulted]() mutable {
          base::set_current_thread_name("kelvanto-mixer");
          try {
            *outcome = mixer_worker(std::move(inputs));
            // The flag lets `status` see a fault while the outcome itself may be read only after
            // the join. A failed drain does not set it; that shows up in the summary.
            faulted->store((*outcome)->kind == MixerOutcome::Kind::Fault);
          } catch (...) {
            // Left empty: the recorder reports "mixer thread panicked".
            faulted->store(true);
          }
        });
  } catch (const std::system_error& error) {
    // Released without their stop: the system source first, then the microphone.
    system.reset();
    mic.reset();
    return std::unexpected(CaptureError::writer(error.code().message()));
  }

  const std::string mic_label = mic->name();
  capture->source = system ? fmt::format("{} + {}", mic_label, kSystemAudioLabel) : mic_label;
  if (route_warning) {
    log::warn(kTarget,
              "started capture {}, with system audio on a risky output route '{}' (transport={}) — SCK "
              "loopback may "
              "record silence; UI warned to switch output (KVT-198 AC#2)",
              capture_id, route_warning->device_name, route_warning->transport);
  }
  log::info(kTarget, "started capture {} ({} Hz, {} ch) -> {}", capture_id, kRecordingFormat.sample_rate,
            kRecordingFormat.channels, output.string());

  // Filled in before the moves below, which take the output path and the microphone away.
  CaptureStarted started{
      capture_id,       output,     capture->source,   options.mic_device_id,      route_warning,
      kRecordingFormat, started_at, system != nullptr, mic->fell_back_to_default()};
  capture->stop_sender = std::move(sender);
  capture->capture_id = capture_id;
  capture->path = std::move(output);
  capture->mic = std::move(mic);
  capture->system = std::move(system);
  capture->started_at = started_at;
  active_ = std::move(capture);
  return started;
}

std::expected<CaptureSummary, CaptureError> Recorder::stop() {
  std::lock_guard lock(mutex_);
  if (!active_) return std::unexpected(CaptureError::not_capturing());
  // Moved out at once, so the recorder is idle again however this call ends.
  std::unique_ptr<ActiveCapture> capture = std::move(active_);

  CaptureSummary summary;
  summary.capture_id = capture->capture_id;
  summary.path = capture->path;
  // Taken while the mixer still runs, so the shutdown below is not reflected in the lane figures.
  summary.lane_health.mic = health_->mic.snapshot();
  if (health_->system_present.load(std::memory_order_relaxed)) {
    summary.lane_health.system = health_->system.snapshot();
  }

  // From here on the capture always ends in a summary: the file exists and is finalised by the
  // mixer whatever failed, so the meeting must not be lost to an error.
  auto mic_stopped = capture->mic->stop();
  if (capture->system) {
    if (auto stopped = capture->system->stop(); !stopped) {
      log::warn(kTarget, "system audio stop failed: {}", stopped.error().message());
    }
  }
  // Measured before the join, so the time the mixer needs to write its tail is left out.
  summary.duration_ms = millis_since(capture->start);

  (void)capture->stop_sender.send(make_stop_message());
  // The message may fail if the mixer has already gone. Dropping the sender as well removes the
  // recorder's hold on the channel before the join waits for the thread.
  capture->stop_sender = CaptureSender();
  capture->mixer.join();

  const std::optional<MixerOutcome>& outcome = *capture->outcome;
  if (!outcome) {
    summary.capture_fault =
        CaptureIssue::mixer_worker_fault(CaptureError::writer("mixer thread panicked").message());
  } else {
    // One fault is reported, by rank: a mixer fault, then the microphone's failed stop, then a
    // failed drain, then an empty recording. With zero samples and a failed microphone stop, the
    // summary names the microphone.
    summary.samples_written = outcome->samples_written;
    if (outcome->kind == MixerOutcome::Kind::Fault) {
      summary.capture_fault = CaptureIssue::mixer_worker_fault(outcome->error->message());
    } else if (!mic_stopped) {
      summary.capture_fault = CaptureIssue::mixer_worker_fault(mic_stopped.error().message());
    } else if (outcome->kind == MixerOutcome::Kind::DrainFailed) {
      summary.capture_fault = CaptureIssue::mixer_worker_fault(outcome->error->message());
    } else if (outcome->samples_written == 0) {
      summary.capture_fault = CaptureIssue::no_samples();
    }
  }
  // Logged apart only when a higher-ranked fault took the summary's place; otherwise the line
  // below already carries this message.
  if (!mic_stopped && summary.capture_fault &&
      summary.capture_fault->detail != mic_stopped.error().message()) {
    log::error(kTarget, "capture {}: microphone stop failed: {}", summary.capture_id,
               mic_stopped.error().message());
  }

  const std::string path = summary.path.string();
  if (summary.capture_fault) {
    log::error(kTarget, "KVT-994: capture {} did not complete cleanly: {} ({} samples, {} ms) -> {}",
               summary.capture_id, summary.capture_fault->debug(), summary.samples_written,
               summary.duration_ms, path);
  }
  log::info(kTarget, "stopped capture {} ({} samples, {} ms, {} ch) -> {}", summary.capture_id,
            summary.samples_written, summary.duration_ms, kRecordingFormat.channels, path);
  if (capture->system) {
    const LaneHealthSnapshot& mic = summary.lane_health.mic;
    const LaneHealthSnapshot system = summary.lane_health.system.value_or(LaneHealthSnapshot{});
    log::info(kTarget, "lane health: mic peak={:.4f} audible={} | system peak={:.4f} audible={}",
              mic.peak_rms, mic.ever_audible, system.peak_rms, system.ever_audible);
    // Needs an audible microphone: if both lanes were silent, nothing points at the system route.
    if (mic.ever_audible && !system.ever_audible) {
      log::warn(
          kTarget,
          "system-loopback lane was silent for the entire capture {} while the mic was active — the other "
          "participants were not recorded (KVT-198: check audio routing / Screen Recording permission)",
          summary.capture_id);
    }
  }
  return summary;
}

// A capture whose mixer has faulted still counts as active, with the flag set, until it is
// stopped.
std::optional<CaptureStatus> Recorder::status() const {
  std::lock_guard lock(mutex_);
  if (!active_) return std::nullopt;
  return CaptureStatus{active_->capture_id,          active_->path,       active_->source,
                       millis_since(active_->start), active_->started_at, active_->system != nullptr,
                       active_->faulted->load()};
}

}  // namespace kelvanto::audio
