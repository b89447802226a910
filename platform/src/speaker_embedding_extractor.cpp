/*
 * Turns audio samples into a speaker embedding through the sherpa-onnx C library. create first
 * checks the model file with a short-lived ONNX session and only then builds the extractor, so a
 * misfit model is turned down before sherpa-onnx sees it. The object owns the raw handle until its
 * destructor; compute makes a fresh stream on it for each call and hands back a copied vector.
 * Failures travel as message strings.
 */
#include "kelvanto/platform/speaker_embedding_extractor.hpp"

#include <fmt/format.h>

#include <charconv>
#include <filesystem>
#include <system_error>

#include "kelvanto/platform/onnx_session.hpp"
#include "onnx_runtime_library.hpp"

namespace kelvanto::platform {

namespace {

const sherpa::Api& api() {
  // Only reached through an extractor, which exists only once the library loaded.
  return **sherpa_api();
}

// The whole text must be an integer that fits an int: "192" passes, while "192.0" stops at the
// dot, and an empty text or "99999999999" gives an error code.
bool is_integer(const std::string& text) {
  int value = 0;
  const auto* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  return ec == std::errc{} && ptr == end;
}

}  // namespace

// Core ML is mapped to the CPU provider, as is an unset value; other names pass unchanged, so
// "cuda" stays "cuda".
std::string sherpa_provider(const std::optional<std::string>& configured) {
  if (!configured || *configured == "coreml") return "cpu";
  return *configured;
}

// Looks only at the first input, the first output and the metadata; no inference is run, and the
// session is closed on return.
std::expected<void, std::string> check_speaker_embedding_model(const std::string& model) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(model, ec))
    return std::unexpected(fmt::format("no model found at {}", model));
  auto session = OnnxSession::open(model, {.optimize = false});
  if (!session) return std::unexpected(fmt::format("load embedding model: {}", session.error()));
  const auto& inputs = session->inputs();
  if (inputs.empty() || !inputs.front().is_float || inputs.front().dims.size() != 3) {
    return std::unexpected("embedding model: the first input is not a float tensor of rank 3");
  }
  const auto& outputs = session->outputs();
  if (outputs.empty() || !outputs.front().is_float || outputs.front().dims.size() != 2) {
    return std::unexpected("embedding model: the first output is not a float tensor of rank 2");
  }
  const auto framework = session->metadata("framework");
  if (!framework || (*framework != "wespeaker" && *framework != "3d-speaker")) {
    return std::unexpected("embedding model: metadata framework is neither wespeaker nor 3d-speaker");
  }
  for (const char* key : {"output_dim", "sample_rate", "normalize_samples"}) {
    const auto value = session->metadata(key);
    if (!value || !is_integer(*value)) {
      return std::unexpected(
          fmt::format("embedding model: metadata {} is missing or not a whole number", key));
    }
  }
  if (const auto language = session->metadata("language"); !language || language->empty()) {
    return std::unexpected("embedding model: metadata language is missing");
  }
  return {};
}

std::expected<std::unique_ptr<SpeakerEmbeddingExtractor>, std::string> SpeakerEmbeddingExtractor::create(
    const SpeakerEmbeddingExtractorConfig& config) {
  if (auto checked = check_speaker_embedding_model(config.model); !checked) {
    return std::unexpected(checked.error());
  }
  auto library = sherpa_api();
  if (!library) return std::unexpected(library.error());
  const std::string provider = sherpa_provider(config.provider);
  // raw only borrows the characters of config.model and provider, so both must outlive the
  // create_extractor call; a temporary string for the provider would have to last as long.
  const sherpa::SpeakerEmbeddingExtractorConfig raw{config.model.c_str(), config.num_threads,
                                                    config.debug ? 1 : 0, provider.c_str()};
  const sherpa::SpeakerEmbeddingExtractor* handle = (*library)->create_extractor(&raw);
  if (handle == nullptr)
    return std::unexpected(fmt::format("sherpa-onnx refused the model {}", config.model));
  const std::int32_t dim = (*library)->extractor_dim(handle);
  // compute uses the dimension as the length of the embedding array, so a negative one must not
  // get through. No object owns the handle yet, so it is destroyed here.
  if (dim < 0) {
    (*library)->destroy_extractor(handle);
    return std::unexpected(fmt::format("sherpa-onnx reports a negative embedding dimension {}", dim));
  }
  return std::unique_ptr<SpeakerEmbeddingExtractor>(new SpeakerEmbeddingExtractor(handle, dim));
}

SpeakerEmbeddingExtractor::~SpeakerEmbeddingExtractor() {
  api().destroy_extractor(static_cast<const sherpa::SpeakerEmbeddingExtractor*>(handle_));
}

std::expected<std::vector<float>, std::string> SpeakerEmbeddingExtractor::compute(
    std::span<const float> samples, std::int32_t sample_rate) const {
  const auto& lib = api();
  const auto* extractor = static_cast<const sherpa::SpeakerEmbeddingExtractor*>(handle_);
  const sherpa::OnlineStream* stream = lib.create_stream(extractor);
  if (stream == nullptr) return std::unexpected("stream creation failed");
  // The library takes a 32-bit count; longer input is fed in pieces.
  constexpr std::size_t kPiece = std::size_t{1} << 30;
  // A piece of 2^30 fits a signed 32-bit count: 3 × 2^29 samples go in as 2^30 and then 2^29. An
  // empty span skips the loop.
  for (std::size_t at = 0; at < samples.size(); at += kPiece) {
    const std::size_t n = std::min(kPiece, samples.size() - at);
    lib.accept_waveform(stream, sample_rate, samples.data() + at, static_cast<std::int32_t>(n));
  }
  lib.input_finished(stream);
  // The result is kept in a variable instead of returned early, so the failure branches also reach
  // destroy_stream.
  std::expected<std::vector<float>, std::string> result;
  if (lib.is_ready(extractor, stream) == 0) {
    result = std::unexpected("extractor not ready");
  } else if (const float* embedding = lib.compute_embedding(extractor, stream); embedding == nullptr) {
    result = std::unexpected("no embedding computed");
  } else {
    // The array belongs to the library, so its dim_ floats are copied before it is freed.
    result = std::vector<float>(embedding, embedding + dim_);
    lib.destroy_embedding(embedding);
  }
  lib.destroy_stream(stream);
  return result;
}

}  // namespace kelvanto::platform
