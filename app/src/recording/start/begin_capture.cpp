/*
 * Starts a recording and undoes the start when the recorder refuses it. begin_capture reserves a
 * draft in the vault, prepares the live workers that are available, installs a sink that feeds
 * them and starts the recorder, in that order, because the workers need the draft's id and folder
 * and the sink needs their feeds. After success it leaves the draft and the worker handles in
 * AppState, where finalize_capture and stop_live_consumers later take them out, and then emits the
 * events. The slots shared with other threads are each changed under their own mutex.
 */
#include <system_error>
#include <thread>

#include "kelvanto/app/app_state.hpp"
#include "kelvanto/app/command_context.hpp"
#include "kelvanto/app/recording.hpp"
#include "kelvanto/app/recording/level_loop.hpp"
#include "kelvanto/app/tray/tray.hpp"
#include "kelvanto/base/log.hpp"
#include "kelvanto/vault/drafts.hpp"
#include "kelvanto/vault/note_files.hpp"
#include "live_consumers.hpp"

namespace kelvanto::app {
namespace {

using Json = nlohmann::ordered_json;
constexpr std::string_view kTarget = "kelvanto_lib::commands";

// Removes the placeholder note of a start the recorder refused; what is already gone counts as
// removed, and the first other failure ends the clean-up with a warning.
void remove_placeholder(AppState& state, const vault::Draft& draft) {
  const auto vault = state.current_vault.read();
  // Held to the end of the function, so the index row, the draft file and the recording folder go
  // as one step for whoever else takes this note's lock.
  const auto lock = vault->note_lock(draft.draft_id);
  std::lock_guard held(*lock);
  const auto fail = [](std::string_view why) {
    base::log::warn(kTarget, "failed to clean up placeholder note after start error: {}", why);
  };
  if (auto deleted = vault->lock_index()->delete_note(draft.note_id); !deleted)
    return fail(deleted.error().message());
  // The error_code overloads report a failure instead of throwing, and a path that does not exist
  // is no error to them, so a partly made draft passes through.
  std::error_code error;
  std::filesystem::remove(vault::draft_path(vault->root(), draft.draft_id), error);
  if (error) return fail(error.message());
  std::filesystem::remove_all(vault::draft_recording_dir(vault->root(), draft.draft_id), error);
  if (error) return fail(error.message());
}

// Takes the recorder mutex itself, so a caller must not hold it already. Passing nullopt removes
// the sink and with it the feeds it owns.
void set_live_sink(AppState& state, std::optional<audio::LiveAudioSink> sink) {
  std::lock_guard lock(state.recorder_slot->mutex);
  state.recorder_slot->value.set_live_sink(std::move(sink));
}

}  // namespace

// Serves both the capture:started event and the reply of start_capture, so the two have the same
// shape. The requested microphone and the route warning are left out when unset, not written as
// null.
nlohmann::ordered_json capture_start_info_json(const CaptureStartInfo& info) {
  const auto& s = info.started;
  Json json{{"recording_id", s.capture_id},
            {"path", s.path.string()},
            {"started_at", base::format_rfc3339(s.started_at)},
            {"format",
             {{"sample_rate_hz", s.format.sample_rate},
              {"channels", s.format.channels},
              {"bits_per_sample", s.format.bits_per_sample}}},
            {"source", s.source},
            {"system_audio", s.system_audio},
            {"mic_fell_back_to_default", s.mic_fell_back_to_default}};
  if (s.requested_mic_device_id) json["requested_mic_device_id"] = *s.requested_mic_device_id;
  if (s.system_output_route_warning) {
    json["system_output_route_warning"] = {{"device_name", s.system_output_route_warning->device_name},
                                           {"transport", s.system_output_route_warning->transport}};
  }
  json["draft_id"] = info.draft_id;
  return json;
}

// Returns once the recorder runs, or with an error text. Failures after the draft exists must also
// stop the workers and remove the placeholder; later steps such as events and the level thread
// cannot turn a running recording into an error.
std::expected<CaptureStartInfo, std::string> begin_capture(const shell::AppHandle& app,
                                                           const std::optional<CaptureOptions>& options) {
  const auto state = app.try_state<AppState>();
  if (!state) return std::unexpected(std::string(kStateNotReady));
  // Checked before the draft is created, so a start without consent leaves nothing in the vault.
  if (!state->settings_store->snapshot().recording_consent_acknowledged) {
    return std::unexpected(std::string("ConsentRequired"));
  }
  const auto settings = state->settings_store->snapshot();
  audio::RecorderOptions choices;
  // The call's device wins over the stored one. Options of {"mic_device_id": null} hold no id, so
  // they fall back to the settings just like absent options.
  choices.mic_device_id = options && options->mic_device_id ? options->mic_device_id : settings.mic_device_id;
  choices.system_audio = settings.system_audio_enabled;

  const auto vault = state->current_vault.read();
  auto draft = vault::create_draft(*vault);
  if (!draft) return std::unexpected(draft.error().message());
  const auto capture_folder = draft->audio_path.parent_path();

  // The workers are spawned before the recorder starts and wait on their channels, so the first
  // audio already has a receiver. Either may be absent; the recording then goes on without it.
  auto transcription =
      recording::prepare_live_transcription(app, *state, settings, draft->draft_id, capture_folder);
  auto diarization =
      recording::prepare_live_diarization(app, *state, settings, draft->draft_id, capture_folder);
  std::vector<LiveAudioFeed> feeds;
  if (transcription) feeds.push_back(std::move(transcription->feed));
  if (diarization) feeds.push_back(std::move(diarization->feed));

  // The optional lets the result be declared outside the lock scopes without an invented value.
  // Hence the double test: *outcome is the recorder's answer, while outcome alone would merely say
  // that one was stored.
  std::optional<std::expected<audio::CaptureStarted, audio::CaptureError>> outcome;
  {
    // A concurrent start can neither swap the sink between this one's installation and its
    // recorder start nor empty the sink of a start in progress.
    std::lock_guard start_lock(*state->detection_handle->start_lock);
    if (!feeds.empty()) set_live_sink(*state, recording::live_fan_out(std::move(feeds)));
    {
      // A scope of its own, since set_live_sink locks the same mutex before and after it.
      std::lock_guard lock(state->recorder_slot->mutex);
      outcome = state->recorder_slot->value.start(draft->audio_path, choices);
    }
    // Dropping the sink drops the feeds, which closes the workers' channels before they are
    // stopped below.
    if (!*outcome) set_live_sink(*state, std::nullopt);
  }
  auto& started = *outcome;

  // The workers were given the draft's folder, so they are stopped before remove_placeholder
  // deletes it.
  if (!started) {
    if (transcription) stop_live_transcription_worker(std::move(transcription->handle));
    if (diarization) stop_live_diarize_worker(std::move(diarization->handle));
    remove_placeholder(*state, *draft);
    return std::unexpected(started.error().message());
  }

  {
    // Published after a successful start. finalize_capture takes this value for the draft's id and
    // start time, and can make no note without it.
    std::lock_guard lock(state->active_draft->mutex);
    state->active_draft->value = ActiveDraft{draft->draft_id, draft->started_at, choices.system_audio};
  }
  if (transcription) {
    std::lock_guard lock(state->live_transcription.mutex);
    // An older handle still there is let go: its thread ends when its feed closes.
    state->live_transcription.value = std::move(transcription->handle);
  }
  if (diarization) {
    // The old handle is swapped out under the lock but dropped after it is released, so the mutex
    // is not held while that worker is let go.
    std::optional<LiveDiarizeHandle> previous;
    {
      std::lock_guard lock(state->live_diarization.mutex);
      previous = std::exchange(state->live_diarization.value, std::move(diarization->handle));
    }
    if (previous) drop_live_diarize_worker(std::move(*previous));
  }
  if (transcription) (void)emit_draft_event(app, "transcription:started", draft->draft_id);
  base::log::info(kTarget, "draft {} reserved at {}", draft->draft_id, draft->audio_path.string());
  set_tray_recording(*state, true);

  // Moves the recorder's answer away, so everything below reads info.started instead of started.
  CaptureStartInfo info{std::move(*started), draft->draft_id};
  (void)app.emit("capture:started", capture_start_info_json(info));
  try {
    std::thread(capture_level_worker, app.weak()).detach();
  } catch (const std::system_error&) {
    // The recording runs without level events.
  }
  if (info.started.mic_fell_back_to_default) {
    (void)app.emit("mic:fell_back_to_default",
                   Json{{"requested_device_id", info.started.requested_mic_device_id
                                                    ? Json(*info.started.requested_mic_device_id)
                                                    : Json(nullptr)},
                        {"active_device", info.started.source}});
  }
  if (const auto& warning = info.started.system_output_route_warning) {
    (void)app.emit("capture:output_route_risky",
                   Json{{"device_name", warning->device_name}, {"transport", warning->transport}});
  }
  return info;
}

}  // namespace kelvanto::app
