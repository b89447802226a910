#pragma once

// Our declarations of the few sherpa-onnx C functions we call, resolved at run time.

#include <cstdint>

namespace kelvanto::platform::sherpa {

struct SpeakerEmbeddingExtractor;  // opaque
struct OnlineStream;               // opaque

// Field order as the library lays it out.
struct SpeakerEmbeddingExtractorConfig {
  const char* model;
  std::int32_t num_threads;
  std::int32_t debug;
  const char* provider;
};

struct Api {
  const SpeakerEmbeddingExtractor* (*create_extractor)(const SpeakerEmbeddingExtractorConfig*);
  void (*destroy_extractor)(const SpeakerEmbeddingExtractor*);
  std::int32_t (*extractor_dim)(const SpeakerEmbeddingExtractor*);
  const OnlineStream* (*create_stream)(const SpeakerEmbeddingExtractor*);
  void (*accept_waveform)(const OnlineStream*, std::int32_t sample_rate, const float* samples,
                          std::int32_t n);
  void (*input_finished)(const OnlineStream*);
  std::int32_t (*is_ready)(const SpeakerEmbeddingExtractor*, const OnlineStream*);
  const float* (*compute_embedding)(const SpeakerEmbeddingExtractor*, const OnlineStream*);
  void (*destroy_embedding)(const float*);
  void (*destroy_stream)(const OnlineStream*);
};

}  // namespace kelvanto::platform::sherpa
