#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "kelvanto/app/recording/live_workers.hpp"
#include "kelvanto/shell/shell.hpp"
#include "kelvanto/transcriber/provider.hpp"
#include "kelvanto/transcriber/whisper_provider.hpp"
#include "kelvanto/vault/vault.hpp"

namespace kelvanto::app {

// Sample counts at 16 kHz.
inline constexpr std::size_t kLiveMinWindow = 32'000;
inline constexpr std::size_t kLiveMaxWindow = 240'000;
inline constexpr std::size_t kLiveLeadIn = 16'000;

inline constexpr std::string_view kProvisionalTranscriptNotice =
    "_Provisional \u2014 live transcript, not the final version._";

// Everything the thread "kelvanto-live-asr" owns from its start.
struct LiveTranscriptionJob {
  shell::AppHandle app;
  LiveAudioInput feed;
  std::string draft_id;
  std::filesystem::path capture_folder;
  std::shared_ptr<transcriber::WhisperProvider> provider;
  std::shared_ptr<vault::Vault> vault;
  StopFlag stop;
  transcriber::ProviderConfig config;
  // Held while the worker writes into the draft; a stop that holds it knows no write follows.
  std::shared_ptr<std::mutex> writes = std::make_shared<std::mutex>();
};

// Turns the recording's audio into a provisional transcript a few seconds behind: live.partial,
// the draft's Transcript section, and the partial, topic, stall and finalising events.
void live_transcription_worker(LiveTranscriptionJob job);

// The lines of live.partial (header and blank lines skipped) joined with single spaces.
std::string provisional_transcript(std::string_view live_partial_text);

// Up to six words heard at least three times, most frequent first.
std::vector<std::string> live_topics(std::string_view transcript);

// `index` × 1000 / 16000, the largest value on overflow.
std::uint64_t live_sample_ms(std::uint64_t index);

}  // namespace kelvanto::app
