/*
 * Turns audio samples into voiceprints with a sherpa embedding model and decides which embedder a
 * caller gets. open_speaker_embedder asks for the test embedder chosen by the environment first
 * and loads the model only when there is none. Each embed call holds the mutex from the poisoned
 * check to the end of the computation, so calls on one extractor run one after another. Failures
 * come back as VoiceIdError values.
 */
#include "kelvanto/voiceid/speaker_extractor.hpp"

#include <exception>

#include "kelvanto/base/unicode.hpp"
#include "kelvanto/platform/speaker_embedding_extractor.hpp"

namespace kelvanto::voiceid {
namespace {

constexpr std::int32_t kSampleRate = 16000;

// The causes in the words of the extraction steps.
std::string cause_text(const std::string& platform_error) {
  if (platform_error == "stream creation failed") return "Failed to create SherpaOnnxOnlineStream";
  if (platform_error == "extractor not ready") return "Embedding extractor is not ready";
  if (platform_error == "no embedding computed") return "Failed to compute speaker embedding";
  // A text not listed above passes through unchanged.
  return platform_error;
}

}  // namespace

SpeakerExtractor::SpeakerExtractor(std::unique_ptr<platform::SpeakerEmbeddingExtractor> extractor,
                                   std::int32_t dim)
    : extractor_(std::move(extractor)), dim_(dim) {}

SpeakerExtractor::~SpeakerExtractor() = default;

Result<std::shared_ptr<SpeakerExtractor>> SpeakerExtractor::create(const std::filesystem::path& model) {
  const std::string& path = model.native();
  // The path is passed on as text, so one that is not UTF-8 is refused before the model is opened.
  if (!base::unicode::is_valid_utf8(path))
    return std::unexpected(VoiceIdError::voice_id("non-utf8 embedding model path"));
  auto extractor = platform::SpeakerEmbeddingExtractor::create(
      {.model = path, .num_threads = 1, .debug = false, .provider = "cpu"});
  if (!extractor)
    return std::unexpected(VoiceIdError::voice_id("init sherpa embedding extractor: " + extractor.error()));
  // Read into a local first, because the next statement moves the extractor away.
  const std::int32_t dim = (*extractor)->dim();
  return std::shared_ptr<SpeakerExtractor>(new SpeakerExtractor(std::move(*extractor), dim));
}

Result<Voiceprint> SpeakerExtractor::embed(std::span<const float> samples) const {
  std::lock_guard lock(mutex_);
  // Only an exception in an earlier call leads here; an error returned by compute leaves the
  // extractor usable.
  if (poisoned_) return std::unexpected(VoiceIdError::voice_id("embedding extractor mutex poisoned"));
  try {
    const std::vector<float> copy(samples.begin(), samples.end());
    auto voiceprint = extractor_->compute(copy, kSampleRate);
    if (!voiceprint)
      return std::unexpected(VoiceIdError::voice_id("compute embedding: " + cause_text(voiceprint.error())));
    return std::move(*voiceprint);
  } catch (const std::exception& e) {
    // The exception may have interrupted the extractor midway, so its state is no longer relied on
    // and later calls are refused.
    poisoned_ = true;
    return std::unexpected(VoiceIdError::voice_id(std::string("compute embedding: ") + e.what()));
  }
}

Result<std::shared_ptr<const SpeakerEmbedder>> open_speaker_embedder(const std::filesystem::path& model) {
  if (auto fake = test_speaker_embedder_from_env()) return fake;
  auto extractor = SpeakerExtractor::create(model);
  if (!extractor) return std::unexpected(extractor.error());
  return std::shared_ptr<const SpeakerEmbedder>(std::move(*extractor));
}

}  // namespace kelvanto::voiceid
