// The real companion program on the random-weight model: where each failure goes, the documents and
// the progress lines.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <cmath>
#include <regex>

#include "sidecar_harness.hpp"

namespace kelvanto::asr_sidecar::testing {
namespace {

// One second of a gliding tone through libsndfile.
void write_test_wav(const std::filesystem::path& path, double seconds = 1.0) {
  // Zeroed first, since libsndfile reads this struct when opening for writing.
  SF_INFO info{};
  info.samplerate = 16000;
  info.channels = 1;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
  // A fatal assertion leaves only this helper; the calling test carries on without the file.
  ASSERT_NE(file, nullptr);
  std::vector<short> samples(static_cast<std::size_t>(seconds * 16000));
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const double t = static_cast<double>(i) / 16000.0;
    // The phase is 2π(200t + 400t²), so the pitch is its slope, 200 + 800t: it glides from 200 Hz
    // to 1000 Hz over one second. The peak of 8000 stays well inside the 16-bit range.
    samples[i] = static_cast<short>(8000.0 * std::sin(2.0 * M_PI * (200.0 + 400.0 * t) * t));
  }
  sf_write_short(file, samples.data(), static_cast<sf_count_t>(samples.size()));
  // Closing completes the file; the program reads the length from its header, so this must come
  // before any run.
  sf_close(file);
}

// `extra` is either empty or starts with its own comma, as it is pasted straight after out_path.
// The paths go in unescaped, so they must hold no quotes or backslashes.
std::string request(const ModelFolders& folders, const std::filesystem::path& out, const std::string& extra) {
  return R"({"model_dir":")" + folders.model_dir().string() + R"(","out_path":")" + out.string() + "\"" + extra + "}";
}

constexpr std::string_view kPrefix = "[asr-sidecar] ";

// A request that fails to decode is answered on standard output even where its text names an
// out_path, as two of the cases do with "/o".
TEST(SidecarProgram, UnreadableRequestsAnswerOnStandardOutput) {
  struct Case {
    std::string input;
    std::string error_start;
  };
  // The last input is 2 << 20 = 2,097,152 spaces. It must report the size limit, not the
  // end-of-input error that three spaces give.
  const Case cases[] = {
      {"", "empty stdin; expected a JSON AsrRequest"},
      {"   ", "could not decode JSON AsrRequest: EOF while parsing a value"},
      {R"({"model_dir":"/m","out_path":"/o","warm":1})", "could not decode JSON AsrRequest: invalid type: integer `1`"},
      {R"({"model_dir":"/m","out_path":"/o","version":3})", "could not decode JSON AsrRequest: invalid type"},
      {R"({"out_path":"/o"})", "could not decode JSON AsrRequest: missing field `model_dir`"},
      {std::string(2 << 20, ' '), "could not decode JSON AsrRequest: the request exceeds"},
  };
  for (const auto& c : cases) {
    // Cut to 60 characters so that a failure does not print two megabytes of spaces.
    SCOPED_TRACE(c.input.substr(0, 60));
    const auto run = run_sidecar(c.input);
    EXPECT_EQ(run.exit_code, 1);
    // Only the start of the message is fixed here; the check after it makes sure the JSON string
    // and object are closed.
    ASSERT_TRUE(run.out.starts_with(R"({"error":")" + c.error_start)) << run.out;
    EXPECT_TRUE(run.out.ends_with("\"}"));
    EXPECT_TRUE(run.err.starts_with(std::string(kPrefix) + c.error_start)) << run.err;
    EXPECT_TRUE(run.err.ends_with("\n"));
  }
}

// Once the request is decoded, errors go to out_path and standard error. The order of the checks
// shows in the cases: models first, then whether a path was given, then whether it exists.
TEST(SidecarProgram, FailuresAfterDecodingGoToOutPath) {
  ModelFolders folders;
  const auto out = folders.root() / "out.json";
  const auto models_missing = "ASR models not found under model_dir=" + folders.model_dir().string() +
                              " for v2; the download+verify path must place the pinned "
                              "FluidInference/parakeet-tdt-0.6b-v2-coreml subset first";
  // The presence check comes first, also for a warm-only request.
  for (const std::string extra : {R"(,"audio_path":"/a.wav")", R"(,"warm":true)"}) {
    const auto run = run_sidecar(request(folders, out, extra));
    EXPECT_EQ(run.exit_code, 1);
    // Standard output must stay empty, or a caller could find two answers.
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(read_file(out), R"({"error":")" + models_missing + "\"}");
    EXPECT_EQ(run.err, std::string(kPrefix) + models_missing + "\n");
  }

  // Added only now, because the loop above needs the models to be missing. From here on the
  // presence check passes and the audio path is what fails.
  folders.add_bundle("v2");
  // Must exist for the NUL case below: its path starts with this file's full name, so a cut path
  // would be found and the expected error would not appear.
  write_test_wav(folders.root() / "a.wav");
  // An empty `error` marks the case whose message is matched by its start alone.
  struct Case {
    std::string extra;
    std::string error;
  };
  const Case cases[] = {
      {"", "audio_path is required for a transcribe request"},
      {R"(,"audio_path":null,"warm":null)", "audio_path is required for a transcribe request"},
      {R"(,"audio_path":"/no/such.wav")", "audio_path not found: /no/such.wav"},
      // Cut at the NUL, the path would name the existing recording.
      {R"(,"audio_path":")" + (folders.root() / "a.wav").string() + R"(\u0000x")", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extra);
    const auto run = run_sidecar(request(folders, out, c.extra));
    EXPECT_EQ(run.exit_code, 1);
    const auto document = read_file(out);
    if (c.error.empty()) {
      EXPECT_TRUE(document.starts_with(R"({"error":"audio_path not found: )")) << document;
    } else {
      EXPECT_EQ(document, R"({"error":")" + c.error + "\"}");
      // Compares the end only, which leaves room for progress lines before the error.
      EXPECT_TRUE(run.err.ends_with(std::string(kPrefix) + c.error + "\n")) << run.err;
    }
  }

  // A folder exists, so it reaches the engine, which cannot read it.
  const auto folder = run_sidecar(request(folders, out, R"(,"audio_path":")" + folders.root().string() + "\""));
  EXPECT_EQ(folder.exit_code, 1);
  // The prefix shows that the failure came from the engine and not from the "audio_path not found"
  // check.
  EXPECT_TRUE(read_file(out).starts_with(R"({"error":"transcription failed: )")) << read_file(out);
}

TEST(SidecarProgram, OutPathInAMissingFolderLeavesOnlyStandardError) {
  ModelFolders folders;
  // With the models in place and a warm-only request, writing the reply is the step left to fail.
  folders.add_bundle("v2");
  const auto out = folders.root() / "missing" / "out.json";
  const auto run = run_sidecar(request(folders, out, R"(,"warm":true)"));
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.out, "");
  // The program must not create the missing folder to make the write succeed.
  EXPECT_FALSE(std::filesystem::exists(out.parent_path()));
  EXPECT_TRUE(run.err.ends_with(std::string(kPrefix) +
                                "could not write response to out_path: No such file or directory (os error 2)\n"))
      << run.err;
}

TEST(SidecarProgram, OutPathThatIsALinkIsNotFollowed) {
  ModelFolders folders;
  folders.add_bundle("v2");
  const auto victim = folders.root() / "victim.txt";
  write_file(victim, "keep me");
  const auto out = folders.root() / "out.json";
  std::filesystem::create_symlink(victim, out);
  // The warm request would succeed with an ordinary out_path, so the link is what makes this run
  // fail.
  const auto run = run_sidecar(request(folders, out, R"(,"warm":true)"));
  EXPECT_EQ(run.exit_code, 1);
  // Read through its own name, the target shows whether anything was written through the link.
  EXPECT_EQ(read_file(victim), "keep me");
}

TEST(SidecarProgram, WarmAndTranscribeRepliesOnTheRealEngine) {
  ModelFolders folders;
  folders.add_bundle("v2");
  const auto out = folders.root() / "out.json";
  const auto audio = folders.root() / "meeting.wav";
  write_test_wav(audio);
  const std::string dir = folders.model_dir().string();

  // The audio is not looked at by a warm-only request.
  const auto warm = run_sidecar(request(folders, out, R"(,"audio_path":"/no/such.wav","warm":true)"));
  EXPECT_EQ(warm.exit_code, 0);
  EXPECT_EQ(warm.out, "");
  // regex_match must cover the whole document, so the order of the keys is fixed and nothing may
  // follow. Only load_ms may vary; a warm-only reply has zero decode time, audio length and speed.
  EXPECT_TRUE(std::regex_match(read_file(out),
                               std::regex(R"(\{"version":"v2","model_repo":"FluidInference/parakeet-tdt-0\.6b-v2-coreml",)"
                                          R"("warmed":true,"load_ms":\d+,"decode_ms":0,"audio_ms":0,"rtfx":0\.0,)"
                                          R"("confidence":0\.0,"text":"","words":\[\],"segments":\[\]\})")))
      << read_file(out);
  EXPECT_TRUE(std::regex_match(warm.err, std::regex("\\[asr-sidecar\\] loading models \\(v2\\) from " + dir +
                                                    "\u2026\n\\[asr-sidecar\\] load done in \\d+ms\n"
                                                    "\\[asr-sidecar\\] warm-only complete\n")))
      << warm.err;

  const auto transcribed = run_sidecar(request(folders, out, R"(,"audio_path":")" + audio.string() + R"(","language":"en")"));
  EXPECT_EQ(transcribed.exit_code, 0);
  // audio_ms is exact: 16000 samples at 16000 Hz make 1000 ms. The text and words are left open
  // because the weights are random, and an empty text is accepted.
  EXPECT_TRUE(std::regex_match(read_file(out),
                               std::regex(R"(\{"version":"v2","model_repo":"FluidInference/parakeet-tdt-0\.6b-v2-coreml",)"
                                          R"("warmed":false,"load_ms":\d+,"decode_ms":\d+,"audio_ms":1000,"rtfx":[0-9.e+-]+,)"
                                          R"("confidence":[0-9.e+-]+,"text":"[^"]*","words":\[.*\],"segments":\[.*\]\})")))
      << read_file(out);
  // The progress line names the audio by its file name, not its full path.
  EXPECT_TRUE(std::regex_match(transcribed.err,
                               std::regex("\\[asr-sidecar\\] loading models \\(v2\\) from " + dir +
                                          "\u2026\n\\[asr-sidecar\\] load done in \\d+ms\n"
                                          "\\[asr-sidecar\\] transcribing meeting\\.wav\u2026\n"
                                          "\\[asr-sidecar\\] transcribe done in \\d+ms\n")))
      << transcribed.err;
}

TEST(SidecarProgram, OnlyExactlyV3SelectsVersionThree) {
  ModelFolders folders;
  const auto out = folders.root() / "out.json";
  // Only the v3 bundle exists at first, so a request that falls back to version 2 shows itself by
  // failing.
  folders.add_bundle("v3");
  auto run = run_sidecar(request(folders, out, R"(,"version":"v3","warm":true)"));
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_TRUE(read_file(out).starts_with(
      R"({"version":"v3","model_repo":"FluidInference/parakeet-tdt-0.6b-v3-coreml","warmed":true,)"))
      << read_file(out);
  // Every other value means version 2, whose bundle is missing here.
  for (const std::string version : {R"("V3")", R"("3")", R"("")", "null"}) {
    // Each version value carries its own quotes, so that null can be sent as a JSON null and not
    // as the string "null".
    run = run_sidecar(request(folders, out, R"(,"version":)" + version + R"(,"warm":true)"));
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_NE(read_file(out).find(" for v2; "), std::string::npos) << version;
  }
  // With both bundles present, success alone no longer tells the versions apart, so the reply's
  // version is checked.
  folders.add_bundle("v2");
  run = run_sidecar(request(folders, out, R"(,"version":"v2","warm":true)"));
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_TRUE(read_file(out).starts_with(R"({"version":"v2",)"));
}

}  // namespace
}  // namespace kelvanto::asr_sidecar::testing
