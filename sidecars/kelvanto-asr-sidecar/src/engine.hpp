#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvanto::asr_sidecar {

enum class ModelVersion { v2, v3 };

// The publisher of the two model repositories.
inline constexpr std::string_view kModelPublisher = "FluidInference";

struct VersionInfo {
  std::string_view label;   // "v2", "v3"
  std::string_view bundle;  // folder beside model_dir
};
const VersionInfo& version_info(ModelVersion version);
// The bundle folder of a version: beside model_dir, in its parent.
std::filesystem::path bundle_dir(const std::filesystem::path& model_dir, ModelVersion version);

// One piece of a word, times in seconds; a piece that starts a word starts with white space.
struct TokenTiming {
  std::string text;
  double start_s = 0;
  double end_s = 0;
  float confidence = 0;
};

struct EngineResult {
  std::string text;
  float confidence = 0;
  std::optional<std::vector<TokenTiming>> tokens;
};

// The transducer engine, in the order the main routine calls it.
class Engine {
 public:
  virtual ~Engine() = default;
  // Whether the version's bundle is complete.
  virtual bool models_present(const std::filesystem::path& model_dir, ModelVersion version) = 0;
  // Loads the models and prepares the recognizer.
  virtual std::expected<void, std::string> load(const std::filesystem::path& model_dir,
                                                ModelVersion version) = 0;
  // A fresh decoder state of `layers` decoder layers.
  virtual std::expected<void, std::string> new_decoder_state(int layers) = 0;
  virtual std::expected<EngineResult, std::string> transcribe(const std::filesystem::path& audio) = 0;
};

// The weights the engine loads from the version's bundle: version 2's when its six files are all there,
// version 3's first catalogue file present (links followed).
std::optional<std::filesystem::path> weights_file(const std::filesystem::path& model_dir,
                                                  ModelVersion version);
bool bundle_complete(const std::filesystem::path& model_dir, ModelVersion version);

inline constexpr std::string_view kScriptedEngineVariable = "KELVANTO_TEST_ASR_ENGINE";

// The scripted engine when KELVANTO_TEST_ASR_ENGINE holds its script, else whisper.cpp's parakeet.
std::expected<std::unique_ptr<Engine>, std::string> make_engine();
std::unique_ptr<Engine> make_parakeet_engine();
std::expected<std::unique_ptr<Engine>, std::string> make_scripted_engine(std::string_view script);

}  // namespace kelvanto::asr_sidecar
