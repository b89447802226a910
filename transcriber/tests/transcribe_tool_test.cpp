/*
 * Runs the transcribe program as a child process and checks its exit code, the JSON on its output
 * and the text on its error stream. Each test builds a data folder in a temporary directory,
 * places model files in it and points the program there through XDG_DATA_HOME. Further environment
 * variables script the engine or choose the companion program, so one set of arguments can be run
 * under different conditions.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "kelvanto_test_paths.hpp"
#include "test_support.hpp"

namespace kelvanto::transcriber {
namespace {

using Env = std::vector<std::pair<std::string, std::string>>;

// Both lists are taken by value and moved on, so a caller can pass the same env or args to a
// second run.
platform::ProgramRun run_tool(Env env, std::vector<std::string> args) {
  return testing::run_to_end(
      {.program = KELVANTO_TRANSCRIBE_BINARY, .args = std::move(args), .env = std::move(env)});
}

TEST(TranscribeToolTest, PrintsTheDocumentAndMarkdownOrTheError) {
  testing::TempDir dir;
  const auto models = dir / "data" / "ing.kelvanto.app" / "models";
  std::filesystem::create_directories(models);
  std::filesystem::copy_file(KELVANTO_TEST_WHISPER_MODEL, models / "ggml-base.en.bin");
  // 16000 mono samples at 16000 Hz last exactly one second, which is where duration_ms 1000 and
  // "0:01" below come from.
  testing::write_wav(dir / "a.wav", std::vector<std::int16_t>(16000, 100), 16000, 1);
  const Env env{{"XDG_DATA_HOME", (dir / "data").string()},
                {"KELVANTO_TEST_WHISPER_ENGINE", R"({"segments": [{"text": " hi ", "t0": 0, "t1": 50}]})"}};

  const auto ok = run_tool(env, {"--config", "model=base.en", "--language", "en", (dir / "a.wav").string()});
  ASSERT_EQ(ok.status->code, 0) << ok.output.out;
  const auto json = nlohmann::json::parse(ok.output.out);
  EXPECT_EQ(json["document"]["model"], "base.en");
  EXPECT_EQ(json["document"]["language"], "en");
  EXPECT_EQ(json["document"]["duration_ms"], 1000);
  // The scripted text is " hi ", so this also checks that the surrounding spaces are trimmed.
  EXPECT_EQ(json["document"]["segments"][0]["text"], "hi");
  EXPECT_NE(json["markdown"].get<std::string>().find("duration 0:01_\n\n> [00:00:00] hi\n"),
            std::string::npos);

  // Only base.en was installed, so "small" cannot be found. The error goes to the error stream
  // alone, and its path ends in the bare key rather than a ggml file name.
  const auto missing = run_tool(env, {"--config", "model=small", (dir / "a.wav").string()});
  EXPECT_EQ(missing.status->code, 1);
  EXPECT_TRUE(missing.output.out.empty());
  EXPECT_EQ(missing.output.err, "model not found at " + (models / "small").string() + "\n");
}

TEST(TranscribeToolTest, ProviderComesFromTheRegistry) {
  testing::TempDir dir;
  const auto app = dir / "data" / "ing.kelvanto.app";
  const auto bundle = app / "models" / "asr" / "parakeet-tdt-0.6b-v2-coreml";
  std::filesystem::create_directories(bundle);
  // These bundle entries are empty files; the ggml model copied in below is the one with weights.
  for (const char* name : {"Preprocessor.mlmodelc", "Encoder.mlmodelc", "Decoder.mlmodelc",
                           "JointDecision.mlmodelc", "parakeet_vocab.json"})
    std::ofstream(bundle / name) << "";
  std::filesystem::copy_file(KELVANTO_TEST_PARAKEET_MODEL, bundle / "ggml-parakeet-tdt-0.6b-v2.bin");
  testing::write_wav(dir / "a.wav", std::vector<std::int16_t>(16000, 100), 16000, 1);
  const Env base{{"XDG_DATA_HOME", (dir / "data").string()}, {"KELVANTO_TEST_LANGUAGE_DETECTION", "en 0.9"}};
  const std::vector<std::string> args{"--provider", "parakeet", (dir / "a.wav").string()};

  // The real companion on the random-weight model.
  Env with_companion = base;
  with_companion.emplace_back("KELVANTO_ASR_SIDECAR", KELVANTO_ASR_SIDECAR_BINARY);
  const auto fast = run_tool(with_companion, args);
  ASSERT_EQ(fast.status->code, 0) << fast.output.out;
  EXPECT_EQ(nlohmann::json::parse(fast.output.out)["document"]["model"], "parakeet-tdt-0.6b-v2-v2");

  // Without the companion "parakeet" is not registered: the local engine stands in.
  Env without_companion = base;
  without_companion.emplace_back("KELVANTO_ASR_SIDECAR", "");
  const auto local = run_tool(without_companion, args);
  EXPECT_EQ(local.status->code, 1);
  const auto& message = local.output.err;
  EXPECT_TRUE(
      message.starts_with("provider 'parakeet' is not registered; using local-whisper\nmodel not found at "))
      << message;
}

}  // namespace
}  // namespace kelvanto::transcriber
