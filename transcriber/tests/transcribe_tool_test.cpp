#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>

#include "kelvanto_test_paths.hpp"
#include "test_support.hpp"

namespace kelvanto::transcriber {
namespace {

using testing::quoted;

struct Output {
  int status = -1;
  std::string out;
};

Output run_tool(const std::string& env, const std::string& args, const std::filesystem::path& err) {
  const std::string command = env + " " + KELVANTO_TRANSCRIBE_BINARY + " " + args + " 2>" + quoted(err);
  Output result;
  FILE* pipe = ::popen(command.c_str(), "r");
  char buffer[4096];
  while (const auto got = std::fread(buffer, 1, sizeof buffer, pipe)) result.out.append(buffer, got);
  const int status = ::pclose(pipe);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

TEST(TranscribeToolTest, PrintsTheDocumentAndMarkdownOrTheError) {
  testing::TempDir dir;
  const auto models = dir / "data" / "ing.kelvanto.app" / "models";
  std::filesystem::create_directories(models);
  std::filesystem::copy_file(KELVANTO_TEST_WHISPER_MODEL, models / "ggml-base.en.bin");
  testing::write_wav(dir / "a.wav", std::vector<std::int16_t>(16000, 100), 16000, 1);
  const std::string env =
      "XDG_DATA_HOME=" + quoted(dir / "data") +
      " KELVANTO_TEST_WHISPER_ENGINE='{\"segments\": [{\"text\": \" hi \", \"t0\": 0, \"t1\": 50}]}'";

  const auto ok = run_tool(env, "--config model=base.en --language en " + quoted(dir / "a.wav"), dir / "err");
  ASSERT_EQ(ok.status, 0) << ok.out;
  const auto json = nlohmann::json::parse(ok.out);
  EXPECT_EQ(json["document"]["model"], "base.en");
  EXPECT_EQ(json["document"]["language"], "en");
  EXPECT_EQ(json["document"]["duration_ms"], 1000);
  EXPECT_EQ(json["document"]["segments"][0]["text"], "hi");
  EXPECT_NE(json["markdown"].get<std::string>().find("duration 0:01_\n\n> [00:00:00] hi\n"),
            std::string::npos);

  const auto missing = run_tool(env, "--config model=small " + quoted(dir / "a.wav"), dir / "err");
  EXPECT_EQ(missing.status, 1);
  EXPECT_TRUE(missing.out.empty());
  std::ifstream err(dir / "err");
  const std::string message((std::istreambuf_iterator<char>(err)), {});
  EXPECT_EQ(message, "model not found at " + (models / "small").string() + "\n");
}

TEST(TranscribeToolTest, ProviderComesFromTheRegistry) {
  testing::TempDir dir;
  const auto app = dir / "data" / "ing.kelvanto.app";
  const auto bundle = app / "models" / "asr" / "parakeet-tdt-0.6b-v2-coreml";
  std::filesystem::create_directories(bundle);
  for (const char* name :
       {"Preprocessor.mlmodelc", "Encoder.mlmodelc", "Decoder.mlmodelc", "JointDecision.mlmodelc", "parakeet_vocab.json"})
    std::ofstream(bundle / name) << "";
  std::filesystem::copy_file(KELVANTO_TEST_PARAKEET_MODEL, bundle / "ggml-parakeet-tdt-0.6b-v2.bin");
  testing::write_wav(dir / "a.wav", std::vector<std::int16_t>(16000, 100), 16000, 1);
  const std::string base = "XDG_DATA_HOME=" + quoted(dir / "data") + " KELVANTO_TEST_LANGUAGE_DETECTION='en 0.9'";

  // The real companion on the random-weight model.
  const auto fast = run_tool(base + " KELVANTO_ASR_SIDECAR=" + quoted(KELVANTO_ASR_SIDECAR_BINARY),
                             "--provider parakeet " + quoted(dir / "a.wav"), dir / "err");
  ASSERT_EQ(fast.status, 0) << fast.out;
  EXPECT_EQ(nlohmann::json::parse(fast.out)["document"]["model"], "parakeet-tdt-0.6b-v2-v2");

  // Without the companion "parakeet" is not registered: the local engine stands in.
  const auto local = run_tool(base + " KELVANTO_ASR_SIDECAR=", "--provider parakeet " + quoted(dir / "a.wav"), dir / "err");
  EXPECT_EQ(local.status, 1);
  std::ifstream err(dir / "err");
  const std::string message((std::istreambuf_iterator<char>(err)), {});
  EXPECT_TRUE(message.starts_with("provider 'parakeet' is not registered; using local-whisper\nmodel not found at "))
      << message;
}

}  // namespace
}  // namespace kelvanto::transcriber
