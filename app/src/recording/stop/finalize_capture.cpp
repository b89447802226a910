/*
 * Ends a recording and turns its draft into a note. finalize_capture stops the recorder, then the
 * live workers, takes the active draft out of AppState, finalises it in the vault with the audio's
 * own end time and lane health, emits the result and any problem, and starts the transcription. If
 * the recorder refuses to stop, nothing else is touched; after that point the tray is reset
 * whatever becomes of the note.
 */
#include "kelvanto/app/app_state.hpp"
#include "kelvanto/app/command_context.hpp"
#include "kelvanto/app/notes/note_summary.hpp"
#include "kelvanto/app/pipeline/transcription_job.hpp"
#include "kelvanto/app/recording.hpp"
#include "kelvanto/app/recording/exit_stop.hpp"
#include "kelvanto/app/tray/tray.hpp"
#include "kelvanto/audio/audio_format.hpp"
#include "kelvanto/audio/mixer.hpp"
#include "kelvanto/base/json_writer.hpp"
#include "kelvanto/base/log.hpp"
#include "kelvanto/vault/finalize.hpp"

namespace kelvanto::app {
namespace {

using Json = nlohmann::ordered_json;
constexpr std::string_view kTarget = "kelvanto_lib::commands";
constexpr std::string_view kAppVersion = "0.1.0";

// Where the audio ends: the start plus the samples written (both channels counted), to the
// nanosecond of the start, so the stored duration is the audio's own.
base::UtcInstant audio_end(base::UtcInstant start, std::uint64_t samples_written) {
  // With 2 channels at 48000 Hz, 240000 samples are 120000 frames: 2 s and 24000 frames over, or
  // 500000000 ns. A start at 700000000 ns makes that 1200000000, so one more second is carried and
  // 200000000 ns remain. Only the remainder is multiplied by a billion, which keeps long
  // recordings from overflowing.
  const std::uint64_t frames = samples_written / audio::kRecordingFormat.channels;
  const std::uint64_t rate = audio::kRecordingFormat.sample_rate;
  const std::uint64_t nanos = start.nanos + frames % rate * 1'000'000'000 / rate;
  return base::UtcInstant{start.seconds + static_cast<std::int64_t>(frames / rate + nanos / 1'000'000'000),
                          static_cast<std::uint32_t>(nanos % 1'000'000'000)};
}

// Given to Json directly, 0.1f would widen to a double and print as 0.10000000149011612. Parsing
// the formatted text keeps the digits format_f32 chose; that text must be valid JSON, or parse
// throws.
Json f32(float value) {
  return Json::parse(base::json::format_f32(value));
}

Json lane_health_json(const audio::LaneHealthSnapshot& lane) {
  return Json{{"rms", f32(lane.rms)},
              {"peak_rms", f32(lane.peak_rms)},
              {"samples", lane.samples},
              {"ever_audible", lane.ever_audible},
              {"last_audible_ms", lane.last_audible_ms}};
}

// Any kind but NoSamples is written as a mixer fault here, while fault_event treats any kind but
// MixerWorkerFault as no samples. A new kind needs a branch in both.
Json fault_json(const audio::CaptureIssue& fault) {
  if (fault.kind == audio::CaptureIssue::Kind::NoSamples) return Json{{"kind", "no_samples"}};
  return Json{{"kind", "mixer_worker_fault"}, {"detail", fault.detail}};
}

Json fault_event(const std::string& note_id, const audio::CaptureIssue& fault) {
  const bool partial = fault.kind == audio::CaptureIssue::Kind::MixerWorkerFault;
  return Json{
      {"note_id", note_id},
      {"kind", partial ? "mixer_worker_fault" : "no_samples"},
      {"message", partial ? "Recording ended early after a capture problem \u2014 the saved audio may be "
                            "incomplete."
                          : "This recording captured no audio \u2014 check your microphone and try again."},
      {"partial", partial}};
}

Json unindexed_event(const std::string& note_id, const vault::VaultError& error) {
  return Json{{"note_id", note_id},
              {"kind", "index_write_failed"},
              {"message", "The recording is saved as a note, but the meeting list could not be updated (" +
                              error.message() + "). It appears after Kelvanto restarts."},
              {"partial", false}};
}

// When a lane's source stopped delivering before the recording ended: from there the lane holds
// the silence the mixer kept its time with.
std::optional<std::uint64_t> lost_at(const audio::LaneHealthSnapshot& lane, std::uint64_t duration_ms) {
  // A gap of exactly kLaneGoneMs already counts as lost. If that were 2000, a lane last heard from
  // at 41500 in a 60000 ms recording gives 60000 against 43500, so 41500 is returned. Adding on
  // the right avoids an unsigned subtraction that could wrap.
  if (duration_ms < lane.last_samples_ms + audio::kLaneGoneMs) return std::nullopt;
  return lane.last_samples_ms;
}

// Any lane name but "mic" gets the system audio wording. The message rounds down to whole seconds,
// so 41500 ms reads as 41 s, while lost_at_ms keeps the exact value.
Json lost_lane_event(const std::string& note_id, std::string_view lane, std::uint64_t at_ms) {
  const std::string source = lane == "mic" ? "The microphone" : "The system audio";
  return Json{{"note_id", note_id},
              {"kind", "lane_lost"},
              {"lane", lane},
              {"lost_at_ms", at_ms},
              {"message", fmt::format("{} stopped sending audio {} s into the recording; from there this "
                                      "recording holds silence.",
                                      source, at_ms / 1000)},
              {"partial", true}};
}

}  // namespace

// Used for the event and for the reply of stop_capture. The system lane and capture_fault appear
// only when the summary has them.
nlohmann::ordered_json capture_stopped_payload(const CaptureStopped& stopped) {
  const auto& summary = stopped.summary;
  Json lanes{{"mic", lane_health_json(summary.lane_health.mic)}};
  if (summary.lane_health.system) lanes["system"] = lane_health_json(*summary.lane_health.system);
  Json json{{"recording_id", summary.capture_id},
            {"path", summary.path.string()},
            {"duration_ms", summary.duration_ms},
            {"samples_written", summary.samples_written},
            {"lane_health", std::move(lanes)}};
  if (summary.capture_fault) json["capture_fault"] = fault_json(*summary.capture_fault);
  json["note"] = serialize_note_summary(stopped.note);
  return json;
}

std::expected<CaptureStopped, std::string> finalize_capture(const shell::AppHandle& app,
                                                            const std::optional<StopOptions>& options) {
  const auto state = app.try_state<AppState>();
  if (!state) return std::unexpected(std::string(kStateNotReady));
  // Once the recorder gave up its capture there is always a summary: a failure at the end of the
  // capture arrives as its fault, so the rest of the stop always runs.
  std::optional<std::expected<audio::CaptureSummary, audio::CaptureError>> stopped;
  {
    // Released right after the stop, because stop_live_consumers locks the same mutex to remove
    // the sink.
    std::lock_guard lock(state->recorder_slot->mutex);
    stopped = state->recorder_slot->value.stop();
  }
  // A refused stop returns before the workers, the tray and the active draft are touched.
  if (!*stopped) return std::unexpected(stopped->error().message());
  auto summary = std::move(**stopped);

  stop_live_consumers(*state);
  // Whatever happens to the note, nothing records any more.
  set_tray_recording(*state, false);

  std::optional<ActiveDraft> draft;
  {
    std::lock_guard lock(state->active_draft->mutex);
    // Taking the draft also empties the slot, so it cannot be finalised a second time.
    draft.swap(state->active_draft->value);
  }
  // The audio stays where the recorder left it; the log says where, so it can be found.
  const auto unsaved = [&](std::string message) {
    base::log::error(kTarget, "recording {} made no note ({}); its audio is at {}", summary.capture_id,
                     message, summary.path.string());
    if (summary.capture_fault) {
      base::log::warn(kTarget, "capture {} ended with {} and made no note", summary.capture_id,
                      summary.capture_fault->debug());
    }
    return std::unexpected(std::move(message));
  };
  if (!draft) return unsaved("no active draft; start_capture must run first");

  const auto vault = state->current_vault.read();
  vault::DraftFinalization request;
  request.draft_id = draft->draft_id;
  request.title = options && options->title ? *options->title : std::string();
  request.app_version = std::string(kAppVersion);
  request.started_at = draft->started_at;
  // The meeting ends where its audio ends, however long the stop took to get here.
  request.ended_at = audio_end(draft->started_at, summary.samples_written);
  // With no samples written, neither lane is reported as lost.
  const auto mic_lost =
      summary.samples_written > 0 ? lost_at(summary.lane_health.mic, summary.duration_ms) : std::nullopt;
  std::optional<std::uint64_t> system_lost;
  // A recording with a system lane always stores its health. One with the microphone alone stores
  // it only if that lane was lost, with zero and false standing in for the system side.
  if (const auto& system = summary.lane_health.system) {
    if (summary.samples_written > 0) system_lost = lost_at(*system, summary.duration_ms);
    request.capture_health =
        vault::CaptureHealth{summary.lane_health.mic.peak_rms, system->peak_rms, !system->ever_audible};
  } else if (mic_lost) {
    request.capture_health = vault::CaptureHealth{summary.lane_health.mic.peak_rms, 0, false, false};
  }
  if (request.capture_health) {
    request.capture_health->mic_lost_at_ms = mic_lost;
    request.capture_health->system_lost_at_ms = system_lost;
  }
  auto note = vault::finalize_draft(*vault, std::move(request));
  if (!note) return unsaved(note.error().message());
  base::log::info(kTarget, "finalised note {} at {} ({} samples, {} ms)", note->row.id, note->row.rel_path,
                  summary.samples_written, summary.duration_ms);

  // The row and the summary are moved here, so the code below reads them through result;
  // note->unindexed is still in place.
  CaptureStopped result{std::move(note->row), std::move(summary)};
  (void)app.emit("capture:stopped", capture_stopped_payload(result));
  // At most one event comes from this chain: a capture fault outranks a lost lane, and the
  // microphone outranks the system audio. When both lanes were lost, the note's capture health
  // still holds both times.
  if (const auto& fault = result.summary.capture_fault)
    (void)app.emit("capture:fault", fault_event(result.note.id, *fault));
  else if (mic_lost)
    (void)app.emit("capture:fault", lost_lane_event(result.note.id, "mic", *mic_lost));
  else if (system_lost)
    (void)app.emit("capture:fault", lost_lane_event(result.note.id, "system", *system_lost));
  if (note->unindexed) {
    // The note and its audio are in place; the list learns of them at the next start's rescan,
    // which also resumes the transcription.
    (void)app.emit("capture:fault", unindexed_event(result.note.id, *note->unindexed));
    return result;
  }
  // Spawned last, so capture:stopped has been emitted before the job begins.
  pipeline::spawn_transcription_task(app, result.note.id);
  return result;
}

}  // namespace kelvanto::app
