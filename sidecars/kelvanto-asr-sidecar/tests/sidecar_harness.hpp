#pragma once

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "kelvanto/base/temp_dir.hpp"
#include "kelvanto/platform/pipe_io.hpp"
#include "kelvanto/platform/subprocess.hpp"
#include "kelvanto_test_paths.hpp"

namespace kelvanto::asr_sidecar::testing {

struct Run {
  std::string out;
  std::string err;
  std::optional<int> exit_code;
};

// The companion program with `input` on standard input and the given variables added.
inline Run run_sidecar(const std::string& input, std::vector<std::pair<std::string, std::string>> env = {}) {
  platform::SpawnOptions options;
  options.program = KELVANTO_ASR_SIDECAR_BINARY;
  options.env = std::move(env);
  auto child = platform::Subprocess::spawn(options);
  if (!child) return {};
  (void)platform::write_all(child->stdin_pipe().get(), input, std::nullopt);
  child->stdin_pipe().reset();
  auto drained = platform::drain_output(child->stdout_pipe().get(), child->stderr_pipe().get(), std::nullopt);
  auto status = child->wait();
  return {std::move(drained.out), std::move(drained.err), status ? status->code : std::nullopt};
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

inline void write_file(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// An application's speech-model folders: `model_dir` and, beside it, the bundles made on request.
class ModelFolders {
 public:
  ModelFolders() { std::filesystem::create_directories(model_dir()); }
  std::filesystem::path model_dir() const { return temp_ / "asr" / "models"; }
  std::filesystem::path root() const { return temp_.path(); }

  // A complete bundle for "v2", or for "v3" as the desktop program downloads it (`v3_file`, one
  // published weights file alone), holding the random-weight test model.
  void add_bundle(const std::string& version,
                  const std::string& v3_file = "ggml-parakeet-tdt-0.6b-v3-q8_0.bin") {
    const auto bundle = temp_ / "asr" / ("parakeet-tdt-0.6b-" + version + "-coreml");
    std::filesystem::create_directories(bundle);
    if (version == "v2") {
      for (const char* name : {"Preprocessor.mlmodelc", "Encoder.mlmodelc", "Decoder.mlmodelc",
                               "parakeet_vocab.json", "JointDecision.mlmodelc"})
        write_file(bundle / name, "");
    }
    std::filesystem::copy_file(
        KELVANTO_TEST_PARAKEET_MODEL,
        bundle / (version == "v2" ? std::string("ggml-parakeet-tdt-0.6b-v2.bin") : v3_file),
        std::filesystem::copy_options::overwrite_existing);
  }

 private:
  base::TempDir temp_;
};

}  // namespace kelvanto::asr_sidecar::testing
