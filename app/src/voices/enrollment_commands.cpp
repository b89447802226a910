// Teaching the system the user's own voice, or a voice afresh, from a phrase read aloud.
#include <fmt/format.h>

#include "../participants/speaker_links.hpp"
#include "../people/contact_sync.hpp"
#include "../people/people_access.hpp"
#include "../people/people_families.hpp"
#include "enrollment_capture.hpp"
#include "kelvanto/base/log.hpp"
#include "kelvanto/base/unicode.hpp"
#include "kelvanto/transcriber/audio.hpp"
#include "kelvanto/voiceid/enrollment_audio.hpp"
#include "voiceprint_builder.hpp"

namespace kelvanto::app::voices {
namespace {

using Json = nlohmann::ordered_json;
using people::kCommandsLogTarget;

// The slot's lock is held only for this check, so the answer is a snapshot: a recording can still
// begin right after it returns.
bool recording_in_progress(const AppState& state) {
  std::lock_guard lock(state.recorder_slot->mutex);
  return state.recorder_slot->value.status().has_value();
}

// Opens the microphone, sets a watchdog on the capture and only then puts it in the shared slot,
// where finish_self_enrollment, finish_reenroll or cancel_self_enrollment picks it up. The same
// start therefore serves both the user's own voice and a voice being enrolled afresh.
CommandReply start_self_enrollment(CommandContext& context) {
  auto device_arg = context.args().optional_string("deviceId");
  if (!device_arg) return std::unexpected(device_arg.error());
  auto state = context.state();
  if (!state) return std::unexpected(state.error());
  AppState& app = **state;
  if (recording_in_progress(app))
    return std::unexpected(std::string("Stop the current recording before enrolling your voice."));
  // An earlier capture ends before the new one opens its device.
  stop_self_enrollment(app);

  // The argument wins over the saved microphone setting. An empty string from either one counts as
  // no choice and is passed on as nullopt, so an empty argument also overrides the setting.
  std::optional<std::string> device = *device_arg;
  if (!device) device = app.settings_store->snapshot().mic_device_id;
  if (device && device->empty()) device.reset();
  if (!app.audio_hosts || !app.audio_hosts->devices)
    return std::unexpected(std::string("audio devices unavailable"));

  // The token ties the watchdog and the reply to this one capture, so that a later capture can be
  // told apart from it.
  const std::uint64_t token = next_capture_token();
  // The handle is held by value, so the callback needs nothing from the command context. A failed
  // emit is ignored, since a lost level reading does not harm the capture.
  auto emit = [handle = context.app()](const Json& payload) {
    (void)handle.emit("self_enroll:level", payload);
  };
  auto enrollment = SelfEnrollment::start(app.audio_hosts->devices, device, token, emit,
                                          [] { return std::chrono::steady_clock::now(); });
  if (!enrollment) return std::unexpected(enrollment.error());

  // The watchdog gets a weak pointer, so the detached thread does not keep the application state
  // alive while it waits. std::thread reports a failed launch by throwing; the capture is not in
  // the slot yet, so it has to be stopped here.
  try {
    std::thread(self_enroll_watchdog, std::weak_ptr<AppState>(*state), token, enrollment_watchdog_delay())
        .detach();
  } catch (const std::system_error& failure) {
    (void)(*enrollment)->stop();
    return std::unexpected(fmt::format("could not spawn enrollment watchdog: {}", failure.what()));
  }
  Json reply = Json::object();
  reply["token"] = token;
  reply["active_device"] = (*enrollment)->device_name();
  reply["fell_back_to_default"] = (*enrollment)->fell_back_to_default();
  reply["max_duration_ms"] = kEnrollmentMaxMs;
  std::shared_ptr<SelfEnrollment> previous;
  {
    // Another start may have filled the slot since the stop above. The exchange under the lock
    // hands that capture back, and it is stopped after the lock is released, so the slot is not
    // blocked meanwhile.
    std::lock_guard lock(app.self_enrollment.mutex);
    previous = std::exchange(app.self_enrollment.value, std::move(*enrollment));
  }
  if (previous) (void)previous->stop();
  return reply;
}

// Selects only the wording of the message for too little speech; the audio is handled alike for
// both.
enum class EnrollmentKind { self, reenroll };

// Takes the capture out, stops it and gives its audio at 16 kHz mono once it holds enough speech.
std::expected<std::vector<float>, std::string> finished_audio(AppState& state, EnrollmentKind kind) {
  // The slot gives up the capture before anything is checked, so a failure further down uses it up
  // and the user has to start again.
  auto enrollment = take_self_enrollment(state);
  if (!enrollment) return std::unexpected(std::string("no enrollment in progress"));
  (void)enrollment->stop();
  const auto captured = enrollment->take_samples();
  // A reported channel count of zero is treated as one, which keeps the group size for averaging
  // at one or more.
  const auto mono = voiceid::decimate_by_mean(captured, std::max<std::uint16_t>(enrollment->channels(), 1));
  std::vector<float> audio;
  // An empty capture skips the resampler and reaches the speech check as empty audio.
  if (!mono.empty()) {
    auto resampled = transcriber::resample_to_model_rate(mono, enrollment->sample_rate());
    if (!resampled) return std::unexpected(resampled.error().message());
    audio = std::move(*resampled);
  }
  if (!voiceid::has_enough_voiced_audio(audio)) {
    return std::unexpected(std::string(kind == EnrollmentKind::self
                                           ? "I didn't catch enough of your voice — hold the button and read "
                                             "the whole phrase (at least 3 seconds)."
                                           : "I didn't catch enough of that voice — hold the button and read "
                                             "the whole phrase (at least 3 seconds)."));
  }
  return audio;
}

std::optional<voiceid::SampleClip> clip_of(const VoiceprintExemplar& exemplar) {
  return exemplar.clip;
}

// Arguments and scope are checked before finished_audio, so a bad request leaves the running
// capture in place. After that the voiceprint is built, stored in the gallery, marked as the
// user's own and linked to a contact.
CommandReply finish_self_enrollment(CommandContext& context) {
  auto name_arg = context.args().optional_string("name");
  if (!name_arg) return std::unexpected(name_arg.error());
  auto scope = people::people_scope(context);
  if (!scope) return std::unexpected(scope.error());
  AppState& app = *scope->state;
  auto audio = finished_audio(app, EnrollmentKind::self);
  if (!audio) return std::unexpected(audio.error());
  // A name that is absent or only whitespace becomes "Me".
  std::string name(base::unicode::trim(name_arg->value_or("")));
  if (name.empty()) name = "Me";
  auto exemplars = build_voiceprint(app, *audio);
  if (!exemplars) return std::unexpected(exemplars.error());

  std::vector<std::pair<std::int64_t, std::int64_t>> merged;
  auto id = people::with_gallery(app, [&](voiceid::Gallery& gallery) -> voiceid::Result<std::int64_t> {
    // The destructor collects the merged pairs on each way out of the lambda, early error returns
    // included, because merges may already have happened when a later step fails.
    struct TakeMerged {
      voiceid::Gallery& gallery;
      std::vector<std::pair<std::int64_t, std::int64_t>>& merged;
      ~TakeMerged() { merged = gallery.take_merged_pairs(); }
    } take{gallery, merged};
    // Each exemplar is added under the same name, and the id returned by the last addition is the
    // one marked as self and reported.
    std::int64_t voice = 0;
    for (const auto& exemplar : *exemplars) {
      auto added = gallery.add_speaker(name, true, exemplar.voiceprint, std::nullopt, exemplar.duration_ms,
                                       clip_of(exemplar));
      if (!added) return std::unexpected(added.error());
      voice = *added;
    }
    if (auto marked = gallery.set_self(voice); !marked) return std::unexpected(marked.error());
    return voice;
  });
  // This comes before the error check so that merges already made are settled even when the
  // enrollment itself failed.
  participants::settle_merged_voices(app, *scope->vault, merged);
  if (!id) return std::unexpected(id.error());
  // The voice is already stored by now, so a contact failure is logged and the command still
  // succeeds.
  if (auto ensured = people::ensure_contact_for_voice(app, *scope->vault, *id, name); !ensured)
    base::log::warn(kCommandsLogTarget, "contact auto-stub for owner voice {} failed: {}", *id,
                    ensured.error());
  base::log::info(kCommandsLogTarget, "enrolled owner voice {} as is_self ({})", *id, name);
  return Json{{"speaker_id", *id}, {"name", name}};
}

// Works like finish_self_enrollment up to the voiceprint, but replaces the samples of an existing
// voice and leaves its name, self mark and contact alone.
CommandReply finish_reenroll(CommandContext& context) {
  auto id = context.args().required_i64("speakerId");
  if (!id) return std::unexpected(id.error());
  auto state = context.state();
  if (!state) return std::unexpected(state.error());
  AppState& app = **state;
  auto audio = finished_audio(app, EnrollmentKind::reenroll);
  if (!audio) return std::unexpected(audio.error());
  auto exemplars = build_voiceprint(app, *audio);
  if (!exemplars) return std::unexpected(exemplars.error());
  std::vector<voiceid::ReenrollSample> samples;
  for (const auto& exemplar : *exemplars)
    samples.push_back({exemplar.voiceprint, exemplar.duration_ms, clip_of(exemplar)});

  std::string missing;
  auto voice = people::with_gallery(
      app, [&](voiceid::Gallery& gallery) -> voiceid::Result<std::optional<voiceid::SpeakerSummary>> {
        if (auto replaced = gallery.replace_voiceprint(*id, samples); !replaced)
          return std::unexpected(replaced.error());
        auto voices = voiceid::Gallery::list_speakers(gallery.connection());
        if (!voices) return std::unexpected(voices.error());
        // An id that is not in the list becomes an empty optional, which keeps an unknown voice
        // apart from a gallery error until the message is made below.
        const auto it = std::ranges::find(*voices, *id, &voiceid::SpeakerSummary::id);
        if (it == voices->end()) return std::nullopt;
        return *it;
      });
  if (!voice) return std::unexpected(voice.error());
  if (!*voice) return std::unexpected(fmt::format("no voice with id {}", *id));
  base::log::info(kCommandsLogTarget,
                  "re-enrolled voice {} ({}) with {} fresh capped exemplars (ADR-0036 decision 2)", *id,
                  (*voice)->display_name, samples.size());
  return Json{{"speaker_id", *id}, {"name", (*voice)->display_name}};
}

// The reply is null whether or not a capture was running.
CommandReply cancel_self_enrollment(CommandContext& context) {
  auto state = context.state();
  if (!state) return std::unexpected(state.error());
  stop_self_enrollment(**state);
  return nullptr;
}

}  // namespace

// Registration stops at the first command the table refuses and returns that error; commands added
// before it are not taken out again.
Added add_enrollment_commands(CommandTable& table) {
  for (auto spec : {CommandSpec{"start_self_enrollment", CommandMode::task, start_self_enrollment},
                    CommandSpec{"finish_self_enrollment", CommandMode::task, finish_self_enrollment},
                    CommandSpec{"finish_reenroll", CommandMode::task, finish_reenroll},
                    CommandSpec{"cancel_self_enrollment", CommandMode::task, cancel_self_enrollment}}) {
    if (auto added = table.add(std::move(spec)); !added) return added;
  }
  return {};
}

}  // namespace kelvanto::app::voices
