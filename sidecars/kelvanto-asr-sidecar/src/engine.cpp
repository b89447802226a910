#include "engine.hpp"

#include <cstdlib>

namespace kelvanto::asr_sidecar {
namespace {

constexpr VersionInfo kV2{"v2", "parakeet-tdt-0.6b-v2-coreml", "JointDecision.mlmodelc", "ggml-parakeet-tdt-0.6b-v2.bin"};
constexpr VersionInfo kV3{"v3", "parakeet-tdt-0.6b-v3-coreml", "JointDecisionv3.mlmodelc",
                          "ggml-parakeet-tdt-0.6b-v3.bin"};

}  // namespace

const VersionInfo& version_info(ModelVersion version) {
  return version == ModelVersion::v3 ? kV3 : kV2;
}

std::filesystem::path bundle_dir(const std::filesystem::path& model_dir, ModelVersion version) {
  return model_dir.parent_path() / version_info(version).bundle;
}

bool bundle_complete(const std::filesystem::path& model_dir, ModelVersion version) {
  const auto& info = version_info(version);
  const auto bundle = bundle_dir(model_dir, version);
  const std::string_view names[] = {"Preprocessor.mlmodelc", "Encoder.mlmodelc", "Decoder.mlmodelc",
                                    info.joint_model, "parakeet_vocab.json", info.ggml_file};
  for (const auto name : names) {
    std::error_code ec;
    if (!std::filesystem::exists(bundle / name, ec)) return false;
  }
  return true;
}

std::expected<std::unique_ptr<Engine>, std::string> make_engine() {
  if (const char* script = std::getenv(kScriptedEngineVariable.data())) return make_scripted_engine(script);
  return make_parakeet_engine();
}

}  // namespace kelvanto::asr_sidecar
