// Self-enrollment from the scripted microphone playing espeak-ng speech to a stored owner voice,
// with voiceprints from the real extractor on the generated models.
#include <cstdlib>
#include <fstream>

#include "kelvanto_test_paths.hpp"
#include "people_bridge_fixture.hpp"

namespace kelvanto::app::testing {
namespace {

using nlohmann::json;

const fs::path kModels = KELVANTO_TINY_MODELS_DIR;

// 16-bit samples of the "data" chunk of a WAV file.
std::vector<std::int16_t> wav_samples(const fs::path& path) {
  const std::string bytes = read_file(path);
  std::vector<std::int16_t> samples;
  // The chunks begin after the 12 bytes that hold RIFF, the file size and WAVE.
  std::size_t at = 12;
  while (at + 8 <= bytes.size()) {
    std::uint32_t size = 0;
    std::memcpy(&size, bytes.data() + at + 4, 4);
    if (bytes.compare(at, 4, "data") == 0) {
      // A declared size that runs past the end of the file is cut to the bytes present, and the
      // loop bound drops an odd last byte.
      const std::size_t end = std::min(bytes.size(), at + 8 + size);
      for (std::size_t i = at + 8; i + 1 < end; i += 2) {
        std::int16_t value = 0;
        std::memcpy(&value, bytes.data() + i, 2);
        samples.push_back(value);
      }
      break;
    }
    at += 8 + size;
  }
  return samples;
}

// Prepares what a run needs before start: speaking_mic writes the audio script, and with_models
// turns its path into the environment for the program.
class EnrollmentBridgeTest : public PeopleBridgeTest {
 protected:
  // A microphone that plays `seconds` of espeak-ng reading the phrase once, at 22050 Hz.
  fs::path speaking_mic(double seconds) {
    const auto wav = dir.path() / "phrase.wav";
    // Needs espeak-ng on the PATH. The single quotes keep the shell from splitting the path or the
    // phrase, so neither may contain one.
    const std::string command = "espeak-ng -w '" + wav.string() +
                                "' 'The quick brown fox jumps over the lazy dog while the morning sun rises slowly "
                                "over the quiet hills. I usually take my coffee black.'";
    EXPECT_EQ(std::system(command.c_str()), 0);
    auto samples = wav_samples(wav);
    // Only cuts, never pads: 2.5 seconds keep at most 55125 samples, while 30 seconds leave a
    // shorter reading whole.
    samples.resize(std::min(samples.size(), static_cast<std::size_t>(seconds * 22050)));
    // The extra braces around the device make a list with one object. The rate must match the
    // samples, and the half-second waits in the tests rely on the burst pacing, since enrollment
    // wants at least 3 seconds of speech.
    const json script{{"devices",
                       {{{"id", 0},
                         {"name", "Desk Mic"},
                         {"input", true},
                         {"format", {{"rate", 22050}, {"channels", 1}, {"sample", "I16"}}},
                         {"signal", {{"kind", "values"}, {"values", samples}}},
                         {"pacing", "burst"}}}},
                      {"default_input", 0}};
    const auto path = dir.path() / "audio.json";
    write_file(path, script.dump());
    return path;
  }

  // The models are named by environment variables, so a test can point one at a missing file to
  // reach that failure.
  std::map<std::string, std::string> with_models(const fs::path& mic) {
    return {{"KELVANTO_TEST_AUDIO", mic.string()},
            {"KELVANTO_DIARIZE_SEGMENTATION", (kModels / "segmentation.onnx").string()},
            {"KELVANTO_DIARIZE_EMBEDDING", (kModels / "embedding.onnx").string()}};
  }
};

TEST_F(EnrollmentBridgeTest, EnrollsTheOwnerVoiceFromTheMicrophone) {
  start(with_models(speaking_mic(30)));
  EventStream events(*program);
  ASSERT_TRUE(events.wait_connected());
  const auto started = ok("start_self_enrollment");
  EXPECT_GE(started["token"].get<std::uint64_t>(), 1U);
  EXPECT_EQ(started["active_device"], "Desk Mic");
  EXPECT_EQ(started["fell_back_to_default"], false);
  EXPECT_EQ(started["max_duration_ms"], 60000);
  const auto level = events.wait_event("self_enroll:level");
  ASSERT_TRUE(level.has_value());
  const auto payload = json::parse(*level);
  // The level event carries the token of its capture, so a listener can tell which capture it
  // belongs to.
  EXPECT_EQ(payload["token"], started["token"]);
  EXPECT_GT(payload["peak"].get<double>(), 0.0);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));

  const auto enrolled = ok("finish_self_enrollment", {{"name", "  Ana Lee "}});
  EXPECT_EQ(enrolled.dump(), R"({"speaker_id":1,"name":"Ana Lee"})");
  const auto voices = ok("list_voices");
  ASSERT_EQ(voices.size(), 1U);
  EXPECT_EQ(voices[0]["is_self"], true);
  EXPECT_EQ(voices[0]["sample_count"], 1);
  const auto samples = ok("list_voice_samples", {{"speakerId", 1}});
  ASSERT_EQ(samples.size(), 1U);
  EXPECT_EQ(samples[0]["has_clip"], true);
  // The kept clip spans at most 8 seconds, although a capture may last 60.
  EXPECT_LE(samples[0]["source_end_ms"].get<std::int64_t>() - samples[0]["source_start_ms"].get<std::int64_t>(), 8000);
  // Index 0 is the newest event: after the re-enrollment below, the same index reads reenroll.
  EXPECT_EQ(ok("list_consent_events")[0]["basis"], "enrollment");
  EXPECT_EQ(ok("get_contact", {{"slug", "ana-lee"}})["voice_id"], 1);
  // A successful finish uses up the capture, so a second one finds nothing to work on.
  EXPECT_EQ(error("finish_self_enrollment"), "no enrollment in progress");

  // Re-enrollment replaces the samples and keeps the name.
  ok("start_self_enrollment", {{"deviceId", ""}});
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(ok("finish_reenroll", {{"speakerId", 1}}).dump(), R"({"speaker_id":1,"name":"Ana Lee"})");
  EXPECT_EQ(ok("list_voices")[0]["sample_count"], 1);
  EXPECT_EQ(ok("list_consent_events")[0]["basis"], "reenroll");
}

TEST_F(EnrollmentBridgeTest, RefusesShortSpeechMissingModelsAndStaleCaptures) {
  auto environment = with_models(speaking_mic(2.5));
  // The speech is too short and the segmentation model is missing as well. The answer about short
  // speech shows that the length is checked first.
  environment["KELVANTO_DIARIZE_SEGMENTATION"] = (dir.path() / "missing.onnx").string();
  // 1500 ms lies between the 300 ms wait, which a capture must survive, and the 2500 ms wait,
  // after which it must have ended.
  environment["KELVANTO_TEST_ENROLL_WATCHDOG_MS"] = "1500";
  start(environment);
  EXPECT_EQ(error("finish_self_enrollment"), "no enrollment in progress");
  // Cancelling with nothing running is no error, unlike finishing.
  EXPECT_EQ(ok("cancel_self_enrollment"), nullptr);

  const auto first = ok("start_self_enrollment")["token"].get<std::uint64_t>();
  // A start during a running capture is accepted and gets a larger token.
  const auto second = ok("start_self_enrollment")["token"].get<std::uint64_t>();
  EXPECT_GT(second, first);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(error("finish_self_enrollment"),
            "I didn't catch enough of your voice — hold the button and read the whole phrase (at least 3 seconds).");
  // A refused finish ends the capture too, so the user has to start again.
  EXPECT_EQ(error("finish_self_enrollment"), "no enrollment in progress");

  // The watchdog ends a capture left running.
  ok("start_self_enrollment");
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_EQ(error("finish_reenroll", {{"speakerId", 1}}), "no enrollment in progress");
  EXPECT_EQ(ok("list_voices"), json::array());
}

TEST_F(EnrollmentBridgeTest, WithoutTheSegmentationModelAsksForTheDownload) {
  auto environment = with_models(speaking_mic(30));
  environment["KELVANTO_DIARIZE_SEGMENTATION"] = (dir.path() / "missing.onnx").string();
  start(environment);
  // The start succeeds without the model; its absence is reported only at the finish, and that
  // failure also ends the capture.
  ok("start_self_enrollment");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(error("finish_self_enrollment"),
            "Download the speaker-identification model first (Settings → Speaker identification), then enroll a voice.");
  EXPECT_EQ(error("finish_self_enrollment"), "no enrollment in progress");
}

}  // namespace
}  // namespace kelvanto::app::testing
