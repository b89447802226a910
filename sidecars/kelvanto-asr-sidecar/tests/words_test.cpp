// Words and segments from token timings, through the program on the scripted engine.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "kelvanto/transcriber/asr_protocol.hpp"
#include "sidecar_harness.hpp"
#include "words.hpp"

namespace kelvanto::asr_sidecar::testing {
namespace {

using transcriber::AsrResponse;

// Runs the real program with the engine's answer supplied through an environment variable. Each
// instance has its own temporary folder, so replies from different instances cannot mix.
struct Scripted {
  ModelFolders folders;
  // Built from `folders`, which must therefore stay declared above it.
  std::filesystem::path out = folders.root() / "out.json";

  // The scripted engine still looks for the bundle on disk, so without this the runs would end at
  // the presence check.
  Scripted() { folders.add_bundle("v2"); }

  // Transcribes `audio` (created unless it exists) with `transcript` as the engine's answer for it.
  std::pair<Run, std::optional<AsrResponse>> transcribe(const std::string& transcript,
                                                        const std::string& audio_name = "a.wav") {
    const auto audio = folders.root() / audio_name;
    // Any content will do, as the engine goes by the file name, but the file must exist to pass
    // the program's own path check.
    if (!std::filesystem::exists(audio)) write_file(audio, "not audio");
    // The key must equal the audio's file name, which is what the engine looks up. The name is
    // pasted in unescaped.
    const std::string script = R"({"transcripts":{")" + audio_name + "\":" + transcript + "}}";
    auto run = run_sidecar(R"({"model_dir":")" + folders.model_dir().string() + R"(","out_path":")" + out.string() +
                               R"(","audio_path":")" + audio.string() + "\"}",
                           {{"KELVANTO_TEST_ASR_ENGINE", script}});
    auto decoded = transcriber::decode_asr_response(read_file(out));
    // The response is empty when the reply cannot be decoded, so tests check the exit code first
    // and print standard error if it is wrong.
    return {std::move(run), decoded ? std::optional<AsrResponse>(std::move(*decoded)) : std::nullopt};
  }
};

// The text and confidence are fixed fillers; the tests using this look at the words and segments,
// which come from the tokens.
std::string tokens(const std::string& list) {
  return R"({"text":"t","confidence":0.5,"tokens":[)" + list + "]}";
}

TEST(Words, FromTokens) {
  struct Case {
    std::string name;
    std::string tokens;
    std::vector<WordOut> words;
  };
  // Worked values: 0.0625 s is 62.5 ms and becomes 63. For "ok" the empty token moves the end to
  // 200 ms and lowers the mean to (0.9 + 0.3) / 2 = 0.6. For "hi" the lone space sets the start at
  // 100 ms and is then trimmed from the text.
  const Case cases[] = {
      {"two words",
       R"({"text":" Hello","start":0.0,"end":0.3,"confidence":0.9},{"text":" world","start":0.32,"end":0.6,"confidence":0.8})",
       {{0, 300, "Hello", 0.9f}, {320, 600, "world", 0.8f}}},
      {"pieces join",
       R"({"text":" wor","start":1.0,"end":1.2,"confidence":0.5},{"text":"ld","start":1.2,"end":1.5,"confidence":1.0})",
       {{1000, 1500, "world", 0.75f}}},
      {"half a millisecond rounds away from zero",
       R"({"text":" a","start":0.0625,"end":0.0775,"confidence":1.0})",
       {{63, 78, "a", 1.0f}}},
      {"a lone space opens the word",
       R"({"text":" ","start":0.1,"end":0.2,"confidence":0.2},{"text":"hi","start":0.2,"end":0.4,"confidence":0.4})",
       {{100, 400, "hi", 0.3f}}},
      {"empty pieces count in the mean",
       R"({"text":" ok","start":0.0,"end":0.1,"confidence":0.9},{"text":"","start":0.1,"end":0.2,"confidence":0.3})",
       {{0, 200, "ok", 0.6f}}},
      {"a word of spaces and tabs is dropped",
       R"({"text":" \t","start":0.0,"end":0.1,"confidence":0.9},{"text":" yes","start":0.2,"end":0.3,"confidence":0.7})",
       {{200, 300, "yes", 0.7f}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // New for each case, so a run that writes nothing cannot pass on the previous case's reply.
    Scripted scripted;
    const auto [run, response] = scripted.transcribe(tokens(c.tokens));
    ASSERT_EQ(run.exit_code, 0) << run.err;
    ASSERT_TRUE(response);
    // Fatal, because the loop below indexes both lists by the expected size.
    ASSERT_EQ(response->words.size(), c.words.size());
    for (std::size_t i = 0; i < c.words.size(); ++i) {
      EXPECT_EQ(response->words[i].text, c.words[i].text);
      EXPECT_EQ(response->words[i].start_ms, c.words[i].start_ms);
      EXPECT_EQ(response->words[i].end_ms, c.words[i].end_ms);
      // Allows for rounding, as the mean is computed in 32 bits and then passes through JSON text.
      EXPECT_FLOAT_EQ(response->words[i].confidence, c.words[i].confidence);
    }
  }
}

TEST(Words, SegmentsSplitOnlyAfterLongerGaps) {
  Scripted scripted;
  // The silences before the second to fifth words are 20, 600, 601 and -100 ms, the last because
  // "back" starts at 2100 while "apart" ends at 2200. Only 601 exceeds the limit of 600.
  const auto [run, response] = scripted.transcribe(tokens(
      R"({"text":" Hello","start":0.0,"end":0.3,"confidence":0.9},{"text":" world","start":0.32,"end":0.6,"confidence":0.8},)"
      R"({"text":" next","start":1.2,"end":1.4,"confidence":1.0},{"text":" apart","start":2.001,"end":2.2,"confidence":1.0},)"
      R"({"text":" back","start":2.1,"end":2.3,"confidence":1.0})"));
  ASSERT_EQ(run.exit_code, 0) << run.err;
  ASSERT_TRUE(response);
  // 600 ms of silence keeps one segment, 601 ms starts another; an overlap never does.
  ASSERT_EQ(response->segments.size(), 2u);
  EXPECT_EQ(response->segments[0].text, "Hello world next");
  EXPECT_EQ(response->segments[0].start_ms, 0);
  EXPECT_EQ(response->segments[0].end_ms, 1400);
  EXPECT_EQ(response->segments[0].words.size(), 3u);
  EXPECT_EQ(response->segments[1].text, "apart back");
  EXPECT_EQ(response->segments[1].start_ms, 2001);
  // The end is that of the last word in the group, "back", at 2.3 s.
  EXPECT_EQ(response->segments[1].end_ms, 2300);
}

TEST(Words, ResultWithoutTimingsKeepsTextAndConfidence) {
  Scripted scripted;
  // Without "tokens" there is nothing to build words from, so the text and confidence must come
  // straight from the result.
  const auto [run, response] = scripted.transcribe(R"({"text":"just text","confidence":0.25})");
  ASSERT_EQ(run.exit_code, 0) << run.err;
  ASSERT_TRUE(response);
  EXPECT_EQ(response->text, "just text");
  EXPECT_FLOAT_EQ(response->confidence, 0.25f);
  EXPECT_TRUE(response->words.empty());
  EXPECT_TRUE(response->segments.empty());
  // The engine read a file that libsndfile cannot open: no length, no speed.
  EXPECT_EQ(response->audio_ms, 0);
  EXPECT_EQ(response->rtfx, 0.0f);
}

TEST(Words, EngineFailuresAndNonFiniteNumbers) {
  Scripted scripted;
  // Runs the program directly, since the helper's script cannot carry a load error. The request is
  // warm-only, so no audio is needed to reach the load.
  const auto load = run_sidecar(R"({"model_dir":")" + scripted.folders.model_dir().string() + R"(","out_path":")" +
                                    scripted.out.string() + R"(","warm":true})",
                                {{"KELVANTO_TEST_ASR_ENGINE", R"({"load_error":"bundle is damaged"})"}});
  EXPECT_EQ(load.exit_code, 1);
  // A load failure carries the same "transcription failed" prefix as a failed transcription.
  EXPECT_EQ(read_file(scripted.out), R"({"error":"transcription failed: bundle is damaged"})");

  // A confidence of 1e39 becomes infinity in 32 bits: it is never written as a number.
  const auto [run, response] = scripted.transcribe(R"({"text":"x","confidence":1e39})");
  EXPECT_EQ(run.exit_code, 1);
  // The transcription itself succeeded; the reply is refused when it is written, and out_path
  // receives this error instead.
  EXPECT_EQ(read_file(scripted.out),
            R"({"error":"could not write response to out_path: confidence is not a finite number"})");
}

// Calls the functions without starting the program, for inputs that are awkward to send through
// JSON, such as NaN.
TEST(Words, DirectCases) {
  EXPECT_TRUE(segmentsFromWords({}, 600).empty());
  EXPECT_TRUE(wordsFromTokens({}).empty());
  // Halves go away from zero on the negative side too: -2.5 gives -3, not -2.
  EXPECT_EQ(round_ms(-2.5), -3);
  EXPECT_EQ(seconds_to_ms(std::nan("")), 0);
  // 1e300 s is 1e303 ms, still finite but far above the int64 range, so it saturates.
  EXPECT_EQ(seconds_to_ms(1e300), std::numeric_limits<std::int64_t>::max());
}

}  // namespace
}  // namespace kelvanto::asr_sidecar::testing
