// The probe program on the generated tiny models.

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <numbers>
#include <sstream>
#include <string>

#include "kelvanto/base/temp_dir.hpp"
#include "kelvanto_test_paths.hpp"

namespace kelvanto::app {
namespace {

// Drives the diarize probe as a child process and checks its exit status and the text it prints.
// The audio tests write synthesized samples to a WAV file in a temporary directory, build the
// model arguments, hand both to the runner and parse what comes back as JSON. The clustering test
// skips audio and models and passes raw floats. Error text and normal output arrive in one string,
// so a successful run must print nothing but JSON.
const std::filesystem::path kModels = KELVANTO_TINY_MODELS_DIR;

struct Run {
  int status;
  std::string out;
};

Run run(const std::string& args) {
  // popen hands over standard output only; without the redirect the message checked for a missing
  // model would not reach `out`.
  const std::string command = std::string(KELVANTO_DIARIZE_PROBE) + " " + args + " 2>&1";
  std::FILE* pipe = ::popen(command.c_str(), "r");
  std::string out;
  std::array<char, 4096> buffer{};
  while (std::fgets(buffer.data(), buffer.size(), pipe) != nullptr) out += buffer.data();
  // Closing waits for the child and yields its wait status, from which the exit code is extracted
  // below. The pipe must be read to its end first, or a child with much output could be cut off.
  const int status = ::pclose(pipe);
  return {WEXITSTATUS(status), out};
}

// Writes a 44-byte header, then 16-bit mono PCM at 16 kHz. Integers go out in host byte order,
// which RIFF needs to be little-endian.
void write_wav(const std::filesystem::path& path, const std::vector<float>& samples) {
  std::ofstream out(path, std::ios::binary);
  const auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  const auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  const auto bytes = static_cast<std::uint32_t>(samples.size() * 2);
  out.write("RIFF", 4);
  // The RIFF size leaves out the first 8 bytes, so it is the other 36 header bytes plus the data.
  u32(36 + bytes);
  out.write("WAVEfmt ", 8);
  u32(16);
  u16(1);
  u16(1);
  u32(16000);
  // Bytes per second: 16000 samples of 2 bytes.
  u32(32000);
  u16(2);
  u16(16);
  out.write("data", 4);
  u32(bytes);
  for (float x : samples)
    u16(static_cast<std::uint16_t>(static_cast<std::int16_t>(std::lround(x * 32767.0f))));
}

// Four stretches of 160000 samples, 10 s each, so the speaker should change at 10, 20 and 30 s.
std::vector<float> alternating_tones() {
  std::vector<float> out;
  for (double freq : {220.0, 1760.0, 220.0, 1760.0}) {
    for (int i = 0; i < 160000; ++i)
      out.push_back(static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * freq * i / 16000)));
  }
  return out;
}

std::string models(const std::filesystem::path& embedding) {
  return "--segmentation " + (kModels / "segmentation.onnx").string() + " --embedding " + embedding.string();
}

TEST(DiarizeProbe, AlternatingTonesGiveTwoSpeakers) {
  base::TempDir dir;
  write_wav(dir / "tones.wav", alternating_tones());
  const auto result = run(models(kModels / "embedding.onnx") + " " + (dir / "tones.wav").string());
  ASSERT_EQ(result.status, 0) << result.out;
  const auto json = nlohmann::json::parse(result.out);
  ASSERT_EQ(json["turns"].size(), 4u) << result.out;
  for (int i = 0; i < 4; ++i) EXPECT_EQ(json["turns"][i]["speaker"], i % 2) << result.out;
  EXPECT_EQ(json["progress"].back(), nlohmann::json::array({100, 100}));
}

TEST(DiarizeProbe, LiveBandsFollowTheTones) {
  base::TempDir dir;
  write_wav(dir / "tones.wav", alternating_tones());
  const auto result =
      run("--live " + models(kModels / "embedding.onnx") + " " + (dir / "tones.wav").string());
  ASSERT_EQ(result.status, 0) << result.out;
  std::vector<nlohmann::json> events;
  std::istringstream lines(result.out);
  for (std::string line; std::getline(lines, line);) events.push_back(nlohmann::json::parse(line));
  // One event per 8-s window, each with the whole history so far.
  ASSERT_EQ(events.size(), 5u) << result.out;
  const auto& last = events.back();
  EXPECT_EQ(last["speaker_count"], 2);
  // Bands of one speaker on both sides of a window edge stay apart; the speakers alternate.
  std::string labels;
  std::vector<std::uint64_t> changes;
  for (const auto& band : last["bands"]) {
    EXPECT_FALSE(band.contains("name")) << band;
    const auto label = band["label"].get<std::string>();
    // A tone cut by a window edge gives two bands with the same letter; skipping the second leaves
    // one entry per real change.
    if (!labels.empty() && labels.back() == label.back()) continue;
    if (!labels.empty()) changes.push_back(band["start_ms"].get<std::uint64_t>());
    labels += label;
  }
  EXPECT_EQ(labels, "ABAB") << result.out;
  ASSERT_EQ(changes.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_NEAR(static_cast<double>(changes[i]), 10000.0 * (i + 1), 100.0);
}

TEST(DiarizeProbe, MissingEmbeddingModelIsTheLastLineAndStatusOne) {
  base::TempDir dir;
  // One second of valid silence, so the absent model is what fails.
  write_wav(dir / "short.wav", std::vector<float>(16000, 0.0f));
  const auto result = run(models(dir / "missing.onnx") + " " + (dir / "short.wav").string());
  EXPECT_EQ(result.status, 1);
  EXPECT_NE(result.out.find("diarize: init embedding extractor: no model found at "), std::string::npos)
      << result.out;
}

TEST(DiarizeProbe, ClustersRawVectors) {
  base::TempDir dir;
  const std::vector<float> vectors{1, 0, 0, 1, 0.999f, 0.01f};
  // The temporary stream is destroyed at the end of this statement, which flushes the file before
  // the probe opens it.
  std::ofstream(dir / "v.f32", std::ios::binary)
      .write(reinterpret_cast<const char*>(vectors.data()), static_cast<std::streamsize>(vectors.size() * 4));
  // The third vector points almost the same way as the first, and the second is at right angles to
  // both.
  EXPECT_EQ(run("--cluster " + (dir / "v.f32").string() + " --dim 2").out, "[0,1,0]\n");
  EXPECT_EQ(run("--cluster " + (dir / "v.f32").string() + " --dim 2 --speakers 1").out, "[0,0,0]\n");
  // Six floats do not divide into vectors of four.
  EXPECT_EQ(run("--cluster " + (dir / "v.f32").string() + " --dim 4").status, 1);
}

}  // namespace
}  // namespace kelvanto::app
