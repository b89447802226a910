#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kelvanto/transcriber/asr_client.hpp"
#include "kelvanto/transcriber/provider.hpp"
#include "kelvanto/transcriber/whisper_provider.hpp"

namespace kelvanto::transcriber {

inline constexpr std::string_view kParakeetId = "parakeet";
// The model the provider offers when none is present: version 3, compact. Version 2 has no publication
// in the format the companion's engine loads, so it is never offered.
inline constexpr std::string_view kParakeetModelKey = "parakeet-tdt-0.6b-v3-q8_0";
inline constexpr std::string_view kParakeetBundleV2 = "parakeet-tdt-0.6b-v2-coreml";
// The ggml weights our engine loads, kept in the bundle folder beside the five named files.
inline constexpr std::string_view kParakeetGgmlV2 = "ggml-parakeet-tdt-0.6b-v2.bin";
// "<code> <probability>" stands in for the whisper language detector.
inline constexpr std::string_view kTestLanguageDetectionVariable = "KELVANTO_TEST_LANGUAGE_DETECTION";

// The fast English engine's model folder of an application data folder: models/asr/models.
std::filesystem::path parakeet_models_dir(const std::filesystem::path& app_data_dir);

// The version whose models are beside `models_dir` (links followed): "v3" when a version 3 weights
// file of the catalogue is in its bundle, else "v2" when the version 2 bundle holds all its files.
std::optional<std::string> parakeet_models_version(const std::filesystem::path& models_dir);
bool parakeet_models_present(const std::filesystem::path& models_dir);

struct DetectedLanguage {
  std::optional<std::string> code;
  float probability = 0;
};

class LanguageDetector {
 public:
  virtual ~LanguageDetector() = default;
  virtual std::expected<DetectedLanguage, TranscriberError> detect_language(
      const std::filesystem::path& audio) = 0;
};

// Whisper's automatic language detection on the first 30 s, on the shared resident model (the
// default model, whatever the configuration of the caller).
class WhisperLanguageDetector final : public LanguageDetector {
 public:
  explicit WhisperLanguageDetector(std::shared_ptr<WhisperProvider> whisper) : whisper_(std::move(whisper)) {}
  std::expected<DetectedLanguage, TranscriberError> detect_language(
      const std::filesystem::path& audio) override;

 private:
  std::shared_ptr<WhisperProvider> whisper_;
  ProviderConfig config_;
};

// The "parakeet" provider: English audio through the companion program, everything else (and every
// failure on the way) through the local whisper provider.
class ParakeetProvider final : public TranscriptionProvider {
 public:
  ParakeetProvider(std::filesystem::path models_dir, std::shared_ptr<TranscriptionProvider> fallback,
                   AsrRunner runner, std::shared_ptr<LanguageDetector> detector);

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

 private:
  std::filesystem::path models_dir_;
  std::shared_ptr<TranscriptionProvider> fallback_;
  AsrRunner runner_;
  std::shared_ptr<LanguageDetector> detector_;
};

// The fast English provider over an application data folder, when the companion program is found.
std::shared_ptr<ParakeetProvider> make_parakeet_provider(std::shared_ptr<WhisperProvider> whisper,
                                                         const std::filesystem::path& app_data_dir);

}  // namespace kelvanto::transcriber
