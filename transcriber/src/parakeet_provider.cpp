/*
 * Transcribes English recordings with a separate sidecar program and hands everything else to a
 * fallback provider. A request passes through a chain of checks: models and sidecar ready,
 * language detected as English with enough confidence, output path obtained, sidecar run
 * successful. A failure at any of these steps leads to the fallback with the same arguments, so a
 * caller sees an error just when the fallback itself returns one. The provider made here uses one
 * whisper provider both as fallback and for language detection.
 */
#include "kelvanto/transcriber/parakeet_provider.hpp"

#include <algorithm>
#include <cmath>

#include "kelvanto/base/log.hpp"
#include "kelvanto/transcriber/markdown.hpp"
#include "kelvanto/transcriber/model_catalog.hpp"

namespace kelvanto::transcriber {
namespace {

constexpr std::string_view kTarget = "kelvanto_transcriber::parakeet";

// Version 2 counts as present when all of these names exist in its folder; one missing entry means
// not installed.
constexpr std::string_view kBundleFiles[] = {"Preprocessor.mlmodelc", "Encoder.mlmodelc",
                                             "Decoder.mlmodelc",      "JointDecision.mlmodelc",
                                             "parakeet_vocab.json",   kParakeetGgmlV2};

bool exists_following_links(const std::filesystem::path& path) {
  // The error_code overload keeps a file system error from throwing; such an error reads as
  // absent.
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

}  // namespace

std::filesystem::path parakeet_models_dir(const std::filesystem::path& app_data_dir) {
  return app_data_dir / "models" / "asr" / "models";
}

// The bundles sit beside the given folder, not in it: for app/models/asr/models the search looks
// in app/models/asr. Version 3 wins when both are installed, and one of its weight files is enough
// for it.
std::optional<std::string> parakeet_models_version(const std::filesystem::path& models_dir) {
  // An empty path or a bare root has no folder name to look beside, so nothing can be found.
  if (!models_dir.has_relative_path()) return std::nullopt;
  const auto beside = models_dir.parent_path();
  if (present_fast_english_weights(beside / kFastEnglishBundleV3, kFastEnglishBundleV3)) return "v3";
  for (const auto name : kBundleFiles) {
    if (!exists_following_links(beside / kParakeetBundleV2 / name)) return std::nullopt;
  }
  return "v2";
}

bool parakeet_models_present(const std::filesystem::path& models_dir) {
  return parakeet_models_version(models_dir).has_value();
}

std::shared_ptr<ParakeetProvider> make_parakeet_provider(std::shared_ptr<WhisperProvider> whisper,
                                                         const std::filesystem::path& app_data_dir) {
  auto program = find_asr_sidecar();
  // Null tells the caller that this build has no sidecar and so no fast provider.
  if (!program) return nullptr;
  // The detector takes a copy of the pointer first, because the next statement moves whisper away.
  auto detector = std::make_shared<WhisperLanguageDetector>(whisper);
  return std::make_shared<ParakeetProvider>(parakeet_models_dir(app_data_dir), std::move(whisper),
                                            AsrRunner(std::move(*program)), std::move(detector));
}

ParakeetProvider::ParakeetProvider(std::filesystem::path models_dir,
                                   std::shared_ptr<TranscriptionProvider> fallback, AsrRunner runner,
                                   std::shared_ptr<LanguageDetector> detector)
    : models_dir_(std::move(models_dir)),
      fallback_(std::move(fallback)),
      runner_(std::move(runner)),
      detector_(std::move(detector)) {}

std::string ParakeetProvider::id() const {
  return std::string(kParakeetId);
}
std::string ParakeetProvider::display_name() const {
  return "Fast (English)";
}
std::string ParakeetProvider::summary() const {
  return "Faster on-device transcription for English meetings, with word-level timing. Other languages "
         "transcribe on the standard on-device engine automatically. Nothing leaves your device.";
}
ProviderCapabilities ParakeetProvider::capabilities() const {
  return {true, false, true, false};
}
ConfigSchema ParakeetProvider::config_schema() const {
  return {};
}

// The sidecar is checked before the models, so nobody is told to download a model that no program
// could run.
ProviderReadiness ParakeetProvider::readiness(const ProviderConfig&) const {
  if (!runner_.is_available())
    return {ProviderReadiness::NotConfigured{"The fast on-device engine isn't installed in this build yet."}};
  if (parakeet_models_present(models_dir_)) return {ProviderReadiness::Ready{}};
  return {ProviderReadiness::NeedsModel{
      std::string(kParakeetModelKey),
      "Download the fast English model to enable it. Until then, English audio uses the standard engine."}};
}

std::expected<TranscriptionResult, TranscriberError> ParakeetProvider::transcribe(
    const std::filesystem::path& audio, const ProviderConfig& config, const TranscribeOptions& options,
    const TranscriptHeader& header) {
  const auto fall_back = [&] { return fallback_->transcribe(audio, config, options, header); };
  // The version is kept because the request needs it below; readiness looks at the files again and
  // adds the check for the sidecar.
  const auto version = parakeet_models_version(models_dir_);
  if (!version || !std::holds_alternative<ProviderReadiness::Ready>(readiness(config).state)) {
    base::log::info(kTarget, "parakeet: not ready; using whisper fallback");
    return fall_back();
  }
  const auto language = detector_->detect_language(audio);
  // This logs the cause and does not return; the next check sees the same missing result and falls
  // back.
  if (!language) {
    base::log::warn(kTarget, "parakeet: language detection failed ({}); using whisper fallback",
                    language.error().message());
  }
  // A NaN probability fails the comparison, as it should.
  if (!language || language->code != "en" || !(language->probability >= 0.5f)) {
    base::log::info(kTarget, "parakeet: non-English or low-confidence audio; using whisper fallback");
    return fall_back();
  }

  auto out_path = asr_output_path();
  if (!out_path) {
    base::log::warn(kTarget, "parakeet: sidecar run failed ({}); using whisper fallback",
                    out_path.error().message());
    return fall_back();
  }
  AsrRequest request;
  request.model_dir = models_dir_.string();
  request.out_path = out_path->string();
  request.audio_path = audio.string();
  request.version = *version;
  request.warm = false;
  // The header's length when the caller knows none, so a long recording is not cut off early.
  const auto audio_ms = std::max(header.duration_ms, audio_header_duration_ms(audio));
  auto response = runner_.run(request, asr_transcribe_timeout(audio_ms));
  std::expected<TranscriptionResult, TranscriberError> result;
  if (!response) {
    base::log::warn(kTarget, "parakeet: sidecar run failed ({}); using whisper fallback",
                    response.error().message());
    // The result is stored and not returned, so that the output file is removed after a failed run
    // as well.
    result = fall_back();
  } else {
    TranscriptionResult done;
    done.document = asr_response_to_transcript(*response, audio);
    // The Markdown is rendered from the segments just stored, so both forms of the transcript
    // agree.
    done.markdown = render_transcript_markdown(header, done.document.segments);
    result = std::move(done);
  }
  // Removal may fail, for instance because the sidecar wrote no file; the transcript does not
  // depend on it, so the error is dropped.
  std::error_code ignored;
  std::filesystem::remove(*out_path, ignored);
  return result;
}

}  // namespace kelvanto::transcriber
