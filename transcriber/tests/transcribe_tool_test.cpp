#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>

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

}  // namespace
}  // namespace kelvanto::transcriber
