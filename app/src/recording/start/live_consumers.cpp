#include "live_consumers.hpp"

#include <system_error>
#include <thread>

#include "kelvanto/app/recording/live_transcription.hpp"
#include "kelvanto/base/log.hpp"
#include "kelvanto/base/thread_name.hpp"
#include "kelvanto/diarize/model_files.hpp"
#include "kelvanto/transcriber/whisper_provider.hpp"

namespace kelvanto::app::recording {
namespace {

constexpr std::string_view kLocalWhisper = "local-whisper";

void live_diarize_worker(LiveAudioInput feed, base::Receiver<LiveSpeakerMessage> messages, StopFlag stop);

}  // namespace

std::optional<LiveConsumer<LiveTranscriptionHandle>> prepare_live_transcription(
    const shell::AppHandle& app, const AppState& state, const settings::Settings& settings,
    const std::string& draft_id, const std::filesystem::path& capture_folder) {
  if (!state.whisper_provider) return std::nullopt;
  transcriber::ProviderConfig config;
  if (const auto found = settings.transcription.configs.find(std::string(kLocalWhisper));
      found != settings.transcription.configs.end()) {
    config = found->second;
  }
  const auto key = transcriber::configured_whisper_model(config);
  if (!transcriber::locate_whisper_model(state.whisper_provider->model_dirs(), key)) return std::nullopt;

  auto [feed, input] = base::make_channel<LiveAudioRun>();
  auto stop = std::make_shared<std::atomic<bool>>(false);
  LiveTranscriptionJob job{
      app,  std::move(input), draft_id, capture_folder, state.whisper_provider, state.current_vault.read(),
      stop, std::move(config)};
  LiveThread worker;
  try {
    worker = LiveThread(std::thread(live_transcription_worker, std::move(job)));
  } catch (const std::system_error&) {
    // No live transcript for this recording; the feed simply fills nobody's queue.
  }
  return LiveConsumer<LiveTranscriptionHandle>{{std::move(stop), std::move(worker)}, std::move(feed)};
}

std::optional<LiveConsumer<LiveDiarizeHandle>> prepare_live_diarization(const AppState& state) {
  if (!state.diarize_models_dir) return std::nullopt;
  if (!diarize::resolve_model_path(*state.diarize_models_dir, diarize::segmentation_model_spec()) ||
      !diarize::resolve_model_path(*state.diarize_models_dir, diarize::embedding_model_spec())) {
    return std::nullopt;
  }
  auto [feed, input] = base::make_channel<LiveAudioRun>();
  auto [messages, message_input] = base::make_channel<LiveSpeakerMessage>();
  auto stop = std::make_shared<std::atomic<bool>>(false);
  LiveThread worker;
  try {
    worker = LiveThread(std::thread(live_diarize_worker, std::move(input), std::move(message_input), stop));
  } catch (const std::system_error& error) {
    base::log::warn("kelvanto_lib::live_diarize",
                    "live diarize: worker thread spawn failed, no provisional bands for this recording: {}",
                    error.what());
  }
  return LiveConsumer<LiveDiarizeHandle>{{std::move(messages), std::move(stop), std::move(worker)},
                                         std::move(feed)};
}

audio::LiveAudioSink live_fan_out(std::vector<LiveAudioFeed> feeds) {
  auto shared = std::make_shared<const std::vector<LiveAudioFeed>>(std::move(feeds));
  return [shared](std::span<const float> run) {
    for (const auto& feed : *shared) (void)feed.send(LiveAudioRun(run.begin(), run.end()));
  };
}

namespace {

// Where the live speaker bands are computed once the live diarization engine is wired in; until
// then the thread takes the recording's audio and the corrections and lets them go, ending when
// the feed closes or the stop flag is set.
void live_diarize_worker(LiveAudioInput feed, base::Receiver<LiveSpeakerMessage> messages, StopFlag stop) {
  base::set_current_thread_name("kelvanto-live-diarize");
  using namespace std::chrono_literals;
  while (!stop->load(std::memory_order_relaxed)) {
    auto run = feed.recv_for(500ms);
    if (!run && run.error() == base::RecvError::disconnected) break;
    while (messages.try_recv()) {
    }
  }
}

}  // namespace

}  // namespace kelvanto::app::recording
