#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kelvanto/transcriber/model_catalog.hpp"
#include "kelvanto/transcriber/provider.hpp"
#include "kelvanto/transcriber/resident_whisper.hpp"

namespace kelvanto::transcriber {

// The model key of a configuration: "model" when set and not empty, else the default.
std::string configured_whisper_model(const ProviderConfig& config);

// Whether flash attention is used for a model file: KELVANTO_WHISPER_FLASH_ATTN when set, else off
// only for quantized files ("-q5_", "-q8_", "-q4_" in the name).
bool whisper_flash_attention(const std::filesystem::path& model);

// A new context for the model file; the resident slot is not touched.
std::expected<LoadedWhisper, TranscriberError> load_whisper_context(const std::filesystem::path& model,
                                                                    std::string_view key);

// Decodes 16 kHz mono samples into segments (trimmed text, times in ms). Under 3200 samples gives
// no segments without running the engine.
std::expected<std::vector<vault::TranscriptSegment>, TranscriberError> run_whisper(
    const std::shared_ptr<WhisperContext>& context, std::span<const float> samples,
    const TranscribeOptions& options);

// The choice's option: key = id, label like "Base / Multilingual - 142 MB"; none without a row.
std::optional<ConfigOption> model_option_label(std::string_view id);

inline constexpr std::string_view kFlashAttentionVariable = "KELVANTO_WHISPER_FLASH_ATTN";

// The "local-whisper" provider: whisper.cpp on this machine, one model kept resident.
class WhisperProvider final : public TranscriptionProvider {
 public:
  explicit WhisperProvider(
      ModelDirs dirs, MonotonicClock clock = [] { return std::chrono::steady_clock::now(); });

  std::string id() const override;
  std::string display_name() const override;
  std::string summary() const override;
  ProviderCapabilities capabilities() const override;
  ConfigSchema config_schema() const override;
  ProviderReadiness readiness(const ProviderConfig& config) const override;
  std::expected<TranscriptionResult, TranscriberError> transcribe(const std::filesystem::path& audio,
                                                                  const ProviderConfig& config,
                                                                  const TranscribeOptions& options,
                                                                  const TranscriptHeader& header) override;

  const ModelDirs& model_dirs() const { return dirs_; }
  // The resident model, for the language detector, the live transcription and the reaper.
  ResidentWhisper& resident() { return resident_; }
  bool unload_resident_whisper() { return resident_.unload(); }

 private:
  ModelDirs dirs_;
  ResidentWhisper resident_;
};

}  // namespace kelvanto::transcriber
