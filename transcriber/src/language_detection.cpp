/*
 * Finds the spoken language of a recording with the resident whisper model. A scripted answer from
 * the test variable wins outright, before a model is looked up or audio is read. Otherwise the
 * configured model is located, loaded into the shared slot if that is empty or holds another path,
 * and run over the decoded 16 kHz mono audio. The slot is locked before that check and used until
 * the final stamp, so checking, loading and detecting belong to one locked stretch.
 */
#include <whisper.h>

#include <cstdlib>
#include <string_view>
#include <vector>

#include "kelvanto/base/unicode.hpp"
#include "kelvanto/transcriber/audio.hpp"
#include "kelvanto/transcriber/parakeet_provider.hpp"

namespace kelvanto::transcriber {
namespace {

constexpr std::size_t kMinSamples = 3200;   // 0.2 s at 16 kHz
constexpr std::size_t kMaxSamples = 480000;  // the first 30 s
constexpr int kThreads = 4;

// "<code> <probability>" from the test variable; none when unset or unreadable.
std::optional<DetectedLanguage> scripted_language() {
  const char* value = std::getenv(kTestLanguageDetectionVariable.data());
  if (!value) return std::nullopt;
  const std::string_view text(value);
  // "en 0.9" splits at index 2 into the code "en" and the number 0.9. Without a space, or with one
  // in front, there is no code to return and real detection runs.
  const auto space = text.find(' ');
  if (space == std::string_view::npos || space == 0) return std::nullopt;
  const std::string number(text.substr(space + 1));
  char* end = nullptr;
  const float probability = std::strtof(number.c_str(), &end);
  // strtof leaves end at the start when it converted nothing, which tells unreadable text from a
  // genuine 0.
  if (end == number.c_str()) return std::nullopt;
  return DetectedLanguage{std::string(text.substr(0, space)), probability};
}

// Works on a state created for this one call, so each return after its creation has to free it by
// hand.
std::expected<DetectedLanguage, TranscriberError> detect_on_engine(whisper_context* ctx,
                                                                   std::span<const float> samples) {
  whisper_state* state = whisper_init_state(ctx);
  if (!state) return std::unexpected(TranscriberError::whisper("Failed to create a new whisper state."));
  // A 60 s recording has 960000 samples and is cut to 480000; the cap also keeps the count within
  // int.
  const int n = static_cast<int>(std::min(samples.size(), kMaxSamples));
  if (whisper_pcm_to_mel_with_state(ctx, state, samples.data(), n, kThreads) != 0) {
    whisper_free_state(state);
    return std::unexpected(TranscriberError::whisper("Failed to calculate the spectrogram for some reason."));
  }
  // whisper_lang_max_id gives the largest id, not a count, so one more entry is needed for the
  // engine to write a probability per language.
  std::vector<float> probs(static_cast<std::size_t>(whisper_lang_max_id()) + 1, 0.0f);
  const int id = whisper_lang_auto_detect_with_state(ctx, state, 0, kThreads, probs.data());
  whisper_free_state(state);
  if (id < 0) {
    return std::unexpected(TranscriberError::whisper(
        "Generic whisper error. Varies depending on the function. Error code: " + std::to_string(id)));
  }
  DetectedLanguage detected;
  if (const char* code = whisper_lang_str(id)) detected.code = code;
  detected.probability = static_cast<std::size_t>(id) < probs.size() ? probs[static_cast<std::size_t>(id)] : 0.0f;
  return detected;
}

}  // namespace

std::expected<DetectedLanguage, TranscriberError> WhisperLanguageDetector::detect_language(
    const std::filesystem::path& audio) {
  if (auto scripted = scripted_language()) return *scripted;
  const auto key = configured_whisper_model(config_);
  const auto location = locate_whisper_model(whisper_->model_dirs(), key);
  if (!location) return std::unexpected(TranscriberError::model_not_found(whisper_->model_dirs().user_models_dir / key));

  auto slot = whisper_->resident().lock();
  if (slot.empty() || !slot.holds(location->path)) {
    auto loaded = load_whisper_context(location->path, key);
    if (!loaded) return std::unexpected(loaded.error());
    slot.install(std::move(*loaded));
  }
  // From here on the model counts as used, whatever follows.
  const auto result = [&]() -> std::expected<DetectedLanguage, TranscriberError> {
    auto mono = load_audio_mono_16k(audio);
    if (!mono) return std::unexpected(mono.error());
    // A clip this short is not an error: it yields a default result.
    if (mono->samples.size() < kMinSamples) return DetectedLanguage{};
    whisper_context* native = slot.context()->native();
    if (!native) return std::unexpected(TranscriberError::whisper("language detection needs a whisper.cpp model"));
    return detect_on_engine(native, mono->samples);
  }();
  slot.stamp_last_use();
  return result;
}

}  // namespace kelvanto::transcriber
