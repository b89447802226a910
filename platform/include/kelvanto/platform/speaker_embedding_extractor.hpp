#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kelvanto::platform {

struct SpeakerEmbeddingExtractorConfig {
  std::string model;  // path of the speaker-embedding model
  std::int32_t num_threads = 1;
  bool debug = false;
  std::optional<std::string> provider;  // absent means "cpu"
};

// The provider text that reaches sherpa-onnx: absent and "coreml" (not available here) become "cpu".
std::string sherpa_provider(const std::optional<std::string>& configured);

// One sherpa-onnx speaker-embedding extractor. One thread at a time may use it.
class SpeakerEmbeddingExtractor {
 public:
  // Checks the model with our own runtime session first (inputs, outputs and the metadata
  // sherpa-onnx requires), since sherpa-onnx ends the program on a model it cannot use; then
  // creates the extractor and reads its dimension.
  static std::expected<std::unique_ptr<SpeakerEmbeddingExtractor>, std::string> create(
      const SpeakerEmbeddingExtractorConfig& config);

  SpeakerEmbeddingExtractor(const SpeakerEmbeddingExtractor&) = delete;
  SpeakerEmbeddingExtractor& operator=(const SpeakerEmbeddingExtractor&) = delete;
  ~SpeakerEmbeddingExtractor();

  std::int32_t dim() const { return dim_; }

  // The embedding of `samples` (mono, `sample_rate` Hz): stream created, fed, closed, checked
  // ready, embedding computed and copied, both released. Errors: "stream creation failed",
  // "extractor not ready", "no embedding computed".
  std::expected<std::vector<float>, std::string> compute(std::span<const float> samples,
                                                         std::int32_t sample_rate) const;

 private:
  SpeakerEmbeddingExtractor(const void* handle, std::int32_t dim) : handle_(handle), dim_(dim) {}
  const void* handle_;
  std::int32_t dim_;
};

// The checks `create` makes before handing a model to sherpa-onnx; the error says what is wrong.
std::expected<void, std::string> check_speaker_embedding_model(const std::string& model);

}  // namespace kelvanto::platform
