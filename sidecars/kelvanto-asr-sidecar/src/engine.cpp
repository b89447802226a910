/*
 * Maps a model version to its bundle folder and weights file, and picks the engine that will load
 * them. The completeness check is the weights lookup itself, so what is reported as present and
 * what is later loaded follow one rule.
 */
#include "engine.hpp"

#include <cstdlib>

#include "kelvanto/transcriber/model_catalog.hpp"

namespace kelvanto::asr_sidecar {
namespace {

constexpr VersionInfo kV2{"v2", "parakeet-tdt-0.6b-v2-coreml"};
constexpr VersionInfo kV3{"v3", transcriber::kFastEnglishBundleV3};
// Version 2's bundle as it was published for the other platform's engine, beside the weights ours loads.
constexpr std::string_view kV2Weights = "ggml-parakeet-tdt-0.6b-v2.bin";
// The whole set must be there, though only the last file is loaded.
constexpr std::string_view kV2Files[] = {"Preprocessor.mlmodelc",  "Encoder.mlmodelc",    "Decoder.mlmodelc",
                                         "JointDecision.mlmodelc", "parakeet_vocab.json", kV2Weights};

}  // namespace

const VersionInfo& version_info(ModelVersion version) {
  return version == ModelVersion::v3 ? kV3 : kV2;
}

// For example, /data/asr/models leads to /data/asr/parakeet-tdt-0.6b-v2-coreml for version 2.
std::filesystem::path bundle_dir(const std::filesystem::path& model_dir, ModelVersion version) {
  return model_dir.parent_path() / version_info(version).bundle;
}

std::optional<std::filesystem::path> weights_file(const std::filesystem::path& model_dir,
                                                  ModelVersion version) {
  const auto bundle = bundle_dir(model_dir, version);
  // Version 3 is what the desktop program downloads: one of its published weights files, alone.
  if (version == ModelVersion::v3) return transcriber::present_fast_english_weights(bundle, kV3.bundle);
  for (const auto name : kV2Files) {
    // With an error code, a path that cannot be examined counts as missing instead of throwing.
    std::error_code ec;
    if (!std::filesystem::exists(bundle / name, ec)) return std::nullopt;
  }
  return bundle / kV2Weights;
}

bool bundle_complete(const std::filesystem::path& model_dir, ModelVersion version) {
  return weights_file(model_dir, version).has_value();
}

std::expected<std::unique_ptr<Engine>, std::string> make_engine() {
  // Being set is enough: even an empty value selects the scripted engine.
  if (const char* script = std::getenv(kScriptedEngineVariable.data())) return make_scripted_engine(script);
  return make_parakeet_engine();
}

}  // namespace kelvanto::asr_sidecar
