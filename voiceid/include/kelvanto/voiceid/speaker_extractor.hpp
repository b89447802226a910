#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>

#include "kelvanto/voiceid/embedder.hpp"

namespace kelvanto::platform {
class SpeakerEmbeddingExtractor;
}

namespace kelvanto::voiceid {

// The sherpa-onnx speaker-embedding extractor (one thread, "cpu") behind a mutex: extractions
// run one at a time.
class SpeakerExtractor final : public SpeakerEmbedder {
 public:
  // Fails with "non-utf8 embedding model path" or "init sherpa embedding extractor: {}".
  static Result<std::shared_ptr<SpeakerExtractor>> create(const std::filesystem::path& model);
  ~SpeakerExtractor() override;

  // The dimension the library reported at creation.
  std::int32_t dim() const { return dim_; }

  // One extraction at 16 kHz; failures read "compute embedding: {cause}".
  Result<Voiceprint> embed(std::span<const float> samples) const override;

 private:
  SpeakerExtractor(std::unique_ptr<platform::SpeakerEmbeddingExtractor> extractor, std::int32_t dim);

  mutable std::mutex mutex_;
  mutable bool poisoned_ = false;  // an extraction ended abnormally while holding the lock
  std::unique_ptr<platform::SpeakerEmbeddingExtractor> extractor_;
  std::int32_t dim_;
};

// The embedder for a model file: the deterministic test embedder when
// KELVANTO_TEST_SPEAKER_EMBEDDER is set, else the real extractor.
Result<std::shared_ptr<const SpeakerEmbedder>> open_speaker_embedder(const std::filesystem::path& model);

}  // namespace kelvanto::voiceid
