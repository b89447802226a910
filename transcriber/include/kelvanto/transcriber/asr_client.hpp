#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>

#include "kelvanto/transcriber/asr_protocol.hpp"
#include "kelvanto/transcriber/error.hpp"
#include "kelvanto/vault/transcript.hpp"

namespace kelvanto::transcriber {

inline constexpr std::string_view kAsrSidecarVariable = "KELVANTO_ASR_SIDECAR";
inline constexpr std::string_view kAsrSidecarName = "kelvanto-asr-sidecar";

// A warm-up may take this long; a transcription the larger of this and twice the audio.
inline constexpr std::chrono::seconds kAsrWarmTimeout{300};
std::chrono::seconds asr_transcribe_timeout(std::uint64_t audio_ms);

// KELVANTO_ASR_SIDECAR when it names a regular file, else the program beside our own executable.
std::optional<std::filesystem::path> find_asr_sidecar();

// A fresh result-file path "kelvanto-asr-{pid}-{n}.json" (not created) inside a private 0700 folder
// made once per run and removed when the program exits, so no other user can plant or redirect it.
std::expected<std::filesystem::path, TranscriberError> asr_output_path();

// One exchange: start the program, send the request, wait (at most `timeout`; then the process group
// is killed), read the result file. Every failure is a `Whisper` text starting "asr sidecar". The
// result file is left for the caller to remove.
std::expected<AsrResponse, TranscriberError> run_asr_sidecar(const std::filesystem::path& program,
                                                             const AsrRequest& request,
                                                             std::chrono::seconds timeout);

// The companion program found at start-up.
class AsrRunner {
 public:
  explicit AsrRunner(std::filesystem::path program) : program_(std::move(program)) {}

  // Whether the program is still a regular file, asked anew each time.
  bool is_available() const;
  std::expected<AsrResponse, TranscriberError> run(const AsrRequest& request,
                                                   std::chrono::seconds timeout) const {
    return run_asr_sidecar(program_, request, timeout);
  }
  const std::filesystem::path& program() const { return program_; }

 private:
  std::filesystem::path program_;
};

// The length a WAV or FLAC header announces, without reading the samples; 0 when it tells none.
std::uint64_t audio_header_duration_ms(const std::filesystem::path& audio);

// The companion's segments as a transcript of `audio` (English, model "parakeet-tdt-0.6b-v3-v3" for version
// 3, else "parakeet-tdt-0.6b-v2-<version>").
vault::TranscriptDocument asr_response_to_transcript(const AsrResponse& response,
                                                     const std::filesystem::path& audio);

}  // namespace kelvanto::transcriber
