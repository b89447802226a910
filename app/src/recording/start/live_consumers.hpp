#pragma once

// The live consumers a recording start sets up before the recorder starts.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kelvanto/app/app_state.hpp"
#include "kelvanto/app/recording/live_workers.hpp"
#include "kelvanto/audio/capture_health.hpp"

namespace kelvanto::app::recording {

template <class Handle>
struct LiveConsumer {
  Handle handle;
  LiveAudioFeed feed;
};

// None when the local engine's model file cannot be found.
std::optional<LiveConsumer<LiveTranscriptionHandle>> prepare_live_transcription(
    const shell::AppHandle& app, const AppState& state, const settings::Settings& settings,
    const std::string& draft_id, const std::filesystem::path& capture_folder);

// None when a diarization model file is missing. The worker gets the gallery's voices, the
// cohort and the matcher settings of this moment.
std::optional<LiveConsumer<LiveDiarizeHandle>> prepare_live_diarization(
    const shell::AppHandle& app, AppState& state, const settings::Settings& settings,
    const std::string& draft_id, const std::filesystem::path& capture_folder);

// Pushes every run, copied, into each feed in order; a feed whose worker is gone drops it.
audio::LiveAudioSink live_fan_out(std::vector<LiveAudioFeed> feeds);

}  // namespace kelvanto::app::recording
