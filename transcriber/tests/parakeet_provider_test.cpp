// The fast English provider: readiness from disk, the language gate and every fallback.
#include "kelvanto/transcriber/parakeet_provider.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <numbers>

#include "kelvanto/base/log.hpp"
#include "kelvanto_test_paths.hpp"
#include "test_support.hpp"

namespace kelvanto::transcriber {
namespace {

using base::log::Capture;
using base::log::Level;
using testing::EnvVar;

constexpr std::string_view kTarget = "kelvanto_transcriber::parakeet";
// The text marks the engine: "from whisper" in a transcript means the fallback ran, while the
// companion answers "fast".
constexpr const char* kWhisperScript = R"({"segments": [{"text": "from whisper", "t0": 0, "t1": 100}]})";

// A file that cannot be opened reads as an empty string, so a caller that needs the content must
// check for that.
std::string read_result_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Sets up a complete version 2 bundle, a shell script in place of the companion and a Whisper
// provider with a scripted engine. Tests tell which side ran by the transcript's text and by
// whether the script left its note at seen_out.
class ParakeetProviderTest : public ::testing::Test {
 protected:
  ParakeetProviderTest() {
    // An inherited value would decide the language gate, so it is cleared and each test sets its
    // own.
    unsetenv(kTestLanguageDetectionVariable.data());
    // Empty files are enough, since readiness goes by presence. Tests take entries away again to
    // make the bundle incomplete.
    for (const char* name :
         {"Preprocessor.mlmodelc", "Encoder.mlmodelc", "Decoder.mlmodelc", "JointDecision.mlmodelc",
          "parakeet_vocab.json", "ggml-parakeet-tdt-0.6b-v2.bin"}) {
      std::filesystem::create_directories(bundle());
      std::ofstream(bundle() / name) << "";
    }
  }

  std::filesystem::path models_dir() const { return parakeet_models_dir(dir.path()); }
  // Spelled out in full instead of built from parakeet_models_dir, so a change to the folder
  // layout makes the readiness checks fail.
  std::filesystem::path bundle() const { return dir / "models" / "asr" / "parakeet-tdt-0.6b-v2-coreml"; }
  std::filesystem::path seen_out() const { return dir / "seen-out.txt"; }

  // A companion that notes its result path and runs `body` with it in $out.
  std::filesystem::path companion(const std::string& body) {
    const auto path = dir / "companion.sh";
    // The script reads the whole request from standard input and cuts out the value of out_path up
    // to the next quote: "out_path":"/tmp/r.json" gives /tmp/r.json. A path with a quote in it
    // would be cut short. The note is written before the body runs, so it proves a start even when
    // the body fails.
    std::ofstream(path) << "#!/bin/sh\nreq=$(cat)\nout=$(printf '%s' \"$req\" | sed -n "
                           "'s/.*\"out_path\":\"\\([^\"]*\\)\".*/\\1/p')\nprintf '%s' \"$out\" > '"
                        << seen_out().string() << "'\n"
                        << body << "\n";
    // Without the execute bit the runner could not start the script.
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path;
  }
  // Keeps the request for later inspection, then writes one fixed answer to $out. The answer says
  // v2 whatever was asked, so a test of the requested version must read the saved request.
  std::filesystem::path answering_companion() {
    return companion(
        "printf '%s' \"$req\" > '" + (dir / "seen-request.json").string() + "'\n" +
        R"(printf '%s' '{"version":"v2","model_repo":"r","warmed":false,"load_ms":1,"decode_ms":1,"audio_ms":1000,)"
        R"("rtfx":1.0,"confidence":0.9,"text":"fast","segments":[{"start_ms":0,"end_ms":500,"text":"fast",)"
        R"("words":[{"start_ms":0,"end_ms":500,"text":"fast","confidence":0.5}]}]}' > "$out")");
  }

  // The fallback and the language detector share one Whisper provider, so unloading its resident
  // model affects both.
  ParakeetProvider provider(const std::filesystem::path& program) {
    return ParakeetProvider(models_dir(), whisper, AsrRunner(program),
                            std::make_shared<WhisperLanguageDetector>(whisper));
  }

  // Writes a 300 Hz sine as 16 kHz mono. One second gives 16,000 samples and 0.1 s gives 1,600,
  // and the count in the file name keeps the lengths apart.
  std::filesystem::path tone(double seconds) {
    std::vector<std::int16_t> samples(static_cast<std::size_t>(seconds * 16000));
    for (std::size_t i = 0; i < samples.size(); ++i)
      samples[i] = static_cast<std::int16_t>(
          6000 * std::sin(2 * std::numbers::pi * 300 * static_cast<double>(i) / 16000));
    const auto path = dir / ("tone-" + std::to_string(samples.size()) + ".wav");
    testing::write_wav(path, samples, 16000, 1);
    return path;
  }

  // Members are built in this order: the folder first, because later paths lie inside it, then
  // both variables, so they are in place before the Whisper provider exists and last until it is
  // gone.
  testing::TempDir dir;
  EnvVar whisper_model{"KELVANTO_WHISPER_MODEL", KELVANTO_TEST_WHISPER_MODEL};
  EnvVar whisper_script{"KELVANTO_TEST_WHISPER_ENGINE", kWhisperScript};
  std::shared_ptr<WhisperProvider> whisper =
      std::make_shared<WhisperProvider>(ModelDirs{dir / "whisper-models", std::nullopt});
  TranscribeOptions options{.threads = 1};
  TranscriptHeader header{"Standup", 1000, {}};
};

TEST_F(ParakeetProviderTest, ReadinessFollowsTheDisk) {
  auto fast = provider(answering_companion());
  EXPECT_EQ(fast.readiness({}), ProviderReadiness{ProviderReadiness::Ready{}});
  // The same provider object changes its answer after this one removal, so readiness must be
  // looked up on each call and not kept from construction.
  std::filesystem::remove(bundle() / "Decoder.mlmodelc");
  // The model on offer is the version 3 file, even though the incomplete bundle is version 2.
  const ProviderReadiness needs{ProviderReadiness::NeedsModel{
      "parakeet-tdt-0.6b-v3-q8_0",
      "Download the fast English model to enable it. Until then, English audio uses the standard engine."}};
  EXPECT_EQ(fast.readiness({}), needs);

  Capture logs;
  // English at 0.9 would pass the gate, so the fallback can only come from the missing model. The
  // absent note shows that the companion was never started.
  EnvVar language(kTestLanguageDetectionVariable.data(), "en 0.9");
  auto result = fast.transcribe(tone(1), {}, options, header);
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->document.model, "large-v3-turbo-q5_0");
  EXPECT_TRUE(logs.contains(Level::info, kTarget, "parakeet: not ready; using whisper fallback"));
  EXPECT_FALSE(std::filesystem::exists(seen_out()));

  // Decoder.mlmodelc is still missing here, so the answer also fixes the order of the checks: no
  // companion program outranks no model.
  auto gone = provider(dir / "no-such-companion");
  EXPECT_EQ(gone.readiness({}), ProviderReadiness{ProviderReadiness::NotConfigured{
                                    "The fast on-device engine isn't installed in this build yet."}});
  EXPECT_FALSE(parakeet_models_present("/"));
}

TEST_F(ParakeetProviderTest, OnlyConfidentEnglishGoesToTheCompanion) {
  auto fast = provider(answering_companion());
  struct Case {
    const char* detected;
    bool companion;
  };
  // The limit of 0.5 is inclusive, and high confidence in another language does not help. NaN
  // compares false with everything, so the gate must ask whether the value is at least 0.5; asking
  // whether it is below would let NaN pass.
  const Case cases[] = {{"en 0.5", true}, {"en 0.49", false}, {"de 0.99", false}, {"en nan", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.detected);
    // The note of the first case would otherwise make the later ones look as if the companion had
    // run.
    std::filesystem::remove(seen_out());
    Capture logs;
    EnvVar language(kTestLanguageDetectionVariable.data(), c.detected);
    auto result = fast.transcribe(tone(1), {}, options, header);
    ASSERT_TRUE(result) << result.error().message();
    if (c.companion) {
      EXPECT_EQ(result->document.model, "parakeet-tdt-0.6b-v2-v2");
      EXPECT_EQ(result->document.language, "en");
      ASSERT_EQ(result->document.segments.size(), 1u);
      EXPECT_EQ(result->document.segments[0].text, "fast");
      EXPECT_NE(result->markdown.find("fast"), std::string::npos);
      // The result file is gone once the transcript is built.
      const auto out = read_result_text(seen_out());
      // An empty path never exists, so without this check the next one would pass and prove
      // nothing.
      ASSERT_FALSE(out.empty());
      EXPECT_FALSE(std::filesystem::exists(out));
    } else {
      EXPECT_EQ(result->document.segments.at(0).text, "from whisper");
      EXPECT_FALSE(std::filesystem::exists(seen_out()));
      EXPECT_TRUE(logs.contains(Level::info, kTarget,
                                "parakeet: non-English or low-confidence audio; using whisper fallback"));
    }
  }
}

// The offered download leaves one version 3 weights file in its bundle: that alone makes the provider
// ready, wins over a version 2 bundle, and is asked for by its version.
TEST_F(ParakeetProviderTest, AVersionThreeWeightsFileIsUsedAsVersionThree) {
  const auto v3 = dir / "models" / "asr" / "parakeet-tdt-0.6b-v3-coreml";
  std::filesystem::create_directories(v3);
  // The version 3 folder exists by now but is empty, and it must not win until a weights file is
  // in it.
  EXPECT_EQ(parakeet_models_version(models_dir()), "v2");
  std::ofstream(v3 / "ggml-parakeet-tdt-0.6b-v3-q4_0.bin") << "weights";
  EXPECT_EQ(parakeet_models_version(models_dir()), "v3");
  // With version 2 gone, readiness rests on the single weights file.
  std::filesystem::remove_all(bundle());
  auto fast = provider(answering_companion());
  EXPECT_EQ(fast.readiness({}), ProviderReadiness{ProviderReadiness::Ready{}});

  EnvVar language(kTestLanguageDetectionVariable.data(), "en 0.9");
  auto result = fast.transcribe(tone(1), {}, options, header);
  ASSERT_TRUE(result) << result.error().message();
  const auto request = read_result_text(dir / "seen-request.json");
  EXPECT_NE(request.find(R"("version":"v3")"), std::string::npos) << request;
  // A folder of that name is no weights file.
  std::filesystem::remove(v3 / "ggml-parakeet-tdt-0.6b-v3-q4_0.bin");
  // Version 2 was removed above, so nothing else could make the models count as present.
  std::filesystem::create_directory(v3 / "ggml-parakeet-tdt-0.6b-v3-f16.bin");
  EXPECT_FALSE(parakeet_models_present(models_dir()));
}

TEST_F(ParakeetProviderTest, CompanionFailureFallsBackWithItsWarning) {
  // The script leaves unreadable text at $out and exits with 1. The warning reports that the
  // response could not be understood, and the result file must be removed on this path too.
  auto fast = provider(companion("echo 'engine crashed' >&2\nprintf 'garbage' > \"$out\"\nexit 1"));
  Capture logs;
  EnvVar language(kTestLanguageDetectionVariable.data(), "en 0.97");
  auto result = fast.transcribe(tone(1), {}, options, header);
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->document.segments.at(0).text, "from whisper");
  EXPECT_TRUE(
      logs.contains(Level::warn, kTarget,
                    "parakeet: sidecar run failed (whisper: asr sidecar response was neither an AsrResponse "
                    "nor an error payload); using whisper fallback"));
  EXPECT_FALSE(std::filesystem::exists(read_result_text(seen_out())));
}

TEST_F(ParakeetProviderTest, WhisperDetectionGatesShortAudioAndMissingModels) {
  auto fast = provider(answering_companion());
  {
    // Under 0.2 s there is nothing to detect.
    Capture logs;
    // 1,600 samples are half of the 3,200 that make 0.2 s. No detection result is set either, so
    // the gate has no language to accept.
    auto result = fast.transcribe(tone(0.1), {}, options, header);
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_TRUE(logs.contains(Level::info, kTarget, "non-English or low-confidence audio"));
    EXPECT_FALSE(std::filesystem::exists(seen_out()));
  }
  {
    // The real engine's detection on the random-weight model: some language, a probability.
    unsetenv("KELVANTO_TEST_WHISPER_ENGINE");
    // The block above left the scripted engine resident. It has to be unloaded for the real one to
    // load, and the same is done in reverse afterwards so that the real engine does not stay.
    whisper->unload_resident_whisper();
    auto detected = WhisperLanguageDetector(whisper).detect_language(tone(1));
    ASSERT_TRUE(detected) << detected.error().message();
    // Random weights make the language unpredictable, so only its presence and the range of the
    // probability can be checked.
    EXPECT_TRUE(detected->code);
    EXPECT_GE(detected->probability, 0.0f);
    EXPECT_LE(detected->probability, 1.0f);
    EXPECT_TRUE(whisper->resident().last_use());
    setenv("KELVANTO_TEST_WHISPER_ENGINE", kWhisperScript, 1);
    whisper->unload_resident_whisper();
  }
  {
    unsetenv("KELVANTO_WHISPER_MODEL");
    Capture logs;
    auto result = fast.transcribe(tone(1), {}, options, header);
    // The detector and the fallback look for the same default model in the empty folder, and the
    // message names the bare key without prefix or suffix. The failed detection is logged, then
    // counts as not English, and only then does the fallback fail.
    const auto missing = (dir / "whisper-models" / "large-v3-turbo-q5_0").string();
    EXPECT_TRUE(logs.contains(
        Level::warn, kTarget,
        "parakeet: language detection failed (model not found at " + missing + "); using whisper fallback"));
    EXPECT_TRUE(logs.contains(Level::info, kTarget, "non-English or low-confidence audio"));
    // The fallback fails on its own, with its own error.
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "model not found at " + missing);
  }
}

}  // namespace
}  // namespace kelvanto::transcriber
