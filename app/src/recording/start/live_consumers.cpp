/*
 * Builds the live transcription and live diarization workers and the sink that feeds them. Each
 * prepare function first checks that its models are present, then makes a channel, hands the
 * receiving end to a new thread and returns the sending end along with a handle for stopping it.
 * live_fan_out takes over the sending ends, so the workers' input closes when the sink is let go.
 */
#include "live_consumers.hpp"

#include <system_error>
#include <thread>

#include "../../people/people_access.hpp"
#include "kelvanto/app/diarize/live_diarize.hpp"
#include "kelvanto/app/recording/live_transcription.hpp"
#include "kelvanto/base/log.hpp"
#include "kelvanto/diarize/model_files.hpp"
#include "kelvanto/transcriber/whisper_provider.hpp"

namespace kelvanto::app::recording {
namespace {

constexpr std::string_view kLocalWhisper = "local-whisper";

// The gallery's voices as they are now; none when it cannot be read.
std::vector<voiceid::GalleryVoice> gallery_voices(AppState& state) {
  // A failed read yields an empty list, so diarization still starts.
  auto voices =
      people::read_gallery(state, [](base::SqliteConnection& db) { return voiceid::Gallery::load_all(db); });
  if (!voices) return {};
  return std::move(*voices);
}

}  // namespace

std::optional<LiveConsumer<LiveTranscriptionHandle>> prepare_live_transcription(
    const shell::AppHandle& app, const AppState& state, const settings::Settings& settings,
    const std::string& draft_id, const std::filesystem::path& capture_folder) {
  // All reasons to return none are checked before the channel and the thread exist, so an early
  // return has nothing to undo.
  if (!state.whisper_provider) return std::nullopt;
  transcriber::ProviderConfig config;
  // Without a stored entry the default ProviderConfig stays, and the model key below is derived
  // from that.
  if (const auto found = settings.transcription.configs.find(std::string(kLocalWhisper));
      found != settings.transcription.configs.end()) {
    config = found->second;
  }
  const auto key = transcriber::configured_whisper_model(config);
  if (!transcriber::locate_whisper_model(state.whisper_provider->model_dirs(), key)) return std::nullopt;

  auto [feed, input] = base::make_channel<LiveAudioRun>();
  // The flag and the mutex are shared by the worker and the handle: the job gets copies of the
  // pointers here, and the originals move into the handle at the end. Moving them into the job
  // would leave the handle with null pointers.
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto writes = std::make_shared<std::mutex>();
  LiveTranscriptionJob job{
      app,  std::move(input),  draft_id, capture_folder, state.whisper_provider, state.current_vault.read(),
      stop, std::move(config), writes};
  // Stays empty if the spawn fails. The consumer is returned all the same, so callers must expect
  // a handle without a running thread.
  LiveThread worker;
  try {
    worker = LiveThread(std::thread(live_transcription_worker, std::move(job)));
  } catch (const std::system_error&) {
    // No live transcript for this recording; the feed simply fills nobody's queue.
  }
  return LiveConsumer<LiveTranscriptionHandle>{{std::move(stop), std::move(worker), std::move(writes)},
                                               std::move(feed)};
}

std::optional<LiveConsumer<LiveDiarizeHandle>> prepare_live_diarization(
    const shell::AppHandle& app, AppState& state, const settings::Settings& settings,
    const std::string& draft_id, const std::filesystem::path& capture_folder) {
  if (!state.diarize_models_dir) return std::nullopt;
  auto segmentation =
      diarize::resolve_model_path(*state.diarize_models_dir, diarize::segmentation_model_spec());
  auto embedding = diarize::resolve_model_path(*state.diarize_models_dir, diarize::embedding_model_spec());
  // Both models are needed; one alone starts nothing.
  if (!segmentation || !embedding) return std::nullopt;
  auto [feed, input] = base::make_channel<LiveAudioRun>();
  // A second channel beside the audio: its sending end stays in the handle, so speaker messages
  // can reach the worker while it runs.
  auto [messages, message_input] = base::make_channel<LiveSpeakerMessage>();
  auto stop = std::make_shared<std::atomic<bool>>(false);
  // stop is copied here and moved into the handle below, so both sides see the same flag.
  LiveDiarizeContext context{std::move(input),
                             std::move(message_input),
                             {std::move(*segmentation), std::move(*embedding)},
                             gallery_voices(state),
                             draft_id,
                             capture_folder,
                             diarize::standard_diarize_config(kLiveClusterThreshold),
                             {.top_k = 3,
                              .tau_abs = settings.auto_attribution_tau_abs,
                              .tau_margin = settings.auto_attribution_tau_margin,
                              .auto_attribution = settings.auto_attribution_enabled},
                             app,
                             stop,
                             state.cohort};
  LiveThread worker;
  try {
    worker = LiveThread(std::thread(live_diarize_worker, std::move(context)));
  } catch (const std::system_error& error) {
    base::log::warn(kLiveDiarizeTarget,
                    "live diarize: worker thread spawn failed, no provisional bands for this recording: {}",
                    error.what());
  }
  return LiveConsumer<LiveDiarizeHandle>{{std::move(messages), std::move(stop), std::move(worker)},
                                         std::move(feed)};
}

audio::LiveAudioSink live_fan_out(std::vector<LiveAudioFeed> feeds) {
  // Copies of the sink share this one vector, so the channels close when the last copy is gone,
  // not when the first is.
  auto shared = std::make_shared<const std::vector<LiveAudioFeed>>(std::move(feeds));
  return [shared](std::span<const float> run) {
    // The span does not own its samples, so each feed gets a vector of its own: with two feeds, a
    // run of 480 floats is copied twice. A failed send is ignored, so one feed without a receiver
    // does not keep the run from the next.
    for (const auto& feed : *shared) (void)feed.send(LiveAudioRun(run.begin(), run.end()));
  };
}

}  // namespace kelvanto::app::recording
