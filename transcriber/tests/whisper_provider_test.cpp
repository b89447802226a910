/*
 * Exercises the whisper provider from model lookup to the finished document, along with the
 * functions beneath it that load a model file and run a decode. The fixture gives each test its
 * own model folder, provider and options; a test installs copies of one small model under the
 * names it needs, writes a tone and calls transcribe. Where exact text or an error code matters,
 * an environment variable scripts the engine's answer as JSON, and one test runs the real engine
 * instead. The provider keeps a loaded model between calls, so the order of calls within a test
 * matters.
 */
#include "kelvanto/transcriber/whisper_provider.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <numbers>

#include "kelvanto_test_paths.hpp"
#include "test_support.hpp"

namespace kelvanto::transcriber {
namespace {

using testing::EnvVar;
using testing::quoted;
using testing::run;

const char* const kTestModel = KELVANTO_TEST_WHISPER_MODEL;

class WhisperProviderTest : public ::testing::Test {
 protected:
  // Members are initialised before this body runs, so models() can already use dir. The variables
  // are cleared because values inherited from the caller's environment would change which model or
  // engine the tests meet.
  WhisperProviderTest() {
    std::filesystem::create_directories(models());
    unsetenv("KELVANTO_WHISPER_MODEL");
    unsetenv("KELVANTO_TEST_WHISPER_ENGINE");
  }

  std::filesystem::path models() const { return dir / "models"; }
  void install(const char* file) { std::filesystem::copy_file(kTestModel, models() / file); }
  std::filesystem::path tone_wav(double seconds, std::uint32_t rate = 16000) {
    std::vector<std::int16_t> s(static_cast<std::size_t>(seconds * rate));
    for (std::size_t i = 0; i < s.size(); ++i)
      s[i] = static_cast<std::int16_t>(8000 *
                                       std::sin(2 * std::numbers::pi * 440 * static_cast<double>(i) / rate));
    // The sample count names the file, so one second at 48000 Hz becomes tone-48000.wav. Clips
    // with the same count but different rates would share one path.
    const auto path = dir / ("tone-" + std::to_string(s.size()) + ".wav");
    testing::write_wav(path, s, rate, 1);
    return path;
  }

  // Must stay declared before provider, whose initialiser reads it; members are also destroyed in
  // reverse, so the folder outlasts the provider.
  testing::TempDir dir;
  WhisperProvider provider{ModelDirs{dir / "models", std::nullopt}};
  TranscribeOptions options{.language = "en", .threads = 1};
};

TEST_F(WhisperProviderTest, MissingModelIsReportedWithTheUserFolderAndKey) {
  EXPECT_EQ(
      provider.readiness({{"model", "tiny"}}),
      (ProviderReadiness{ProviderReadiness::NeedsModel{
          "tiny",
          "The tiny model isn't on disk yet. Open Settings → Transcription provider and tap Download to "
          "fetch it."}}));
  auto result = provider.transcribe(tone_wav(1), {{"model", "tiny"}}, options, {});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "model not found at " + (models() / "tiny").string());
  // A failed lookup must leave no model behind in the resident slot.
  EXPECT_TRUE(provider.resident().lock().empty());
}

TEST_F(WhisperProviderTest, ScriptedEngineSegmentsAndLanguageRule) {
  install("ggml-tiny.bin");
  install("ggml-tiny.en.bin");
  EnvVar script(
      "KELVANTO_TEST_WHISPER_ENGINE",
      R"({"segments": [{"text": "  hello there ", "t0": 0, "t1": 150}, {"text": " \u3000 ", "t0": -5, "t1": 320}]})");
  const auto audio = tone_wav(1, 48000);
  auto multi = provider.transcribe(audio, {{"model", "tiny"}}, options, {"Standup", 1000, {}});
  ASSERT_TRUE(multi) << multi.error().message();
  const auto& doc = multi->document;
  EXPECT_EQ(doc.model, "tiny");
  EXPECT_EQ(doc.language, "auto");
  EXPECT_EQ(doc.source_path, audio);
  EXPECT_EQ(doc.source_sample_rate_hz, 48000u);
  EXPECT_EQ(doc.source_channels, 1);
  EXPECT_EQ(doc.duration_ms, 1000u);
  ASSERT_EQ(doc.segments.size(), 2u);
  EXPECT_EQ(doc.segments[0].text, "hello there");
  EXPECT_EQ(doc.segments[0].end_ms, 1500u);
  EXPECT_EQ(doc.segments[1].text, "");
  EXPECT_EQ(doc.segments[1].start_ms, 0u);
  EXPECT_EQ(doc.segments[1].end_ms, 3200u);
  EXPECT_FALSE(doc.schema_version);
  EXPECT_NE(multi->markdown.find("> [00:00:00] hello there\n"), std::string::npos);

  // An English-only key records "en" as asked, while the multilingual tiny turned the same "en"
  // into "auto" above. "EN" passes through unchanged, so that rule is case-sensitive, and a
  // request without a language records none.
  const struct {
    std::string key;
    std::optional<std::string> language;
    std::optional<std::string> recorded;
  } cases[] = {{"tiny.en", "en", "en"},
               {"tiny", "EN", "EN"},
               {"tiny", std::nullopt, std::nullopt},
               {"tiny", "de", "de"}};
  for (const auto& c : cases) {
    TranscribeOptions o = options;
    o.language = c.language;
    auto r = provider.transcribe(audio, {{"model", c.key}}, o, {});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->document.language, c.recorded) << c.key;
  }
}

TEST_F(WhisperProviderTest, EngineFailuresBecomeWhisperErrors) {
  install("ggml-tiny.bin");
  // Results -1, 7 and 8 have messages of their own, while -6 falls through to the generic one that
  // carries the code. The last script leaves out "text", which stands for a null string from the
  // engine.
  const struct {
    std::string script;
    std::string message;
  } cases[] = {
      {R"({"result": -1})", "whisper: Failed to calculate the spectrogram for some reason."},
      {R"({"result": 7})", "whisper: Failed to run the encoder."},
      {R"({"result": 8})", "whisper: Failed to run the decoder."},
      {R"({"result": -6})",
       "whisper: Generic whisper error. Varies depending on the function. Error code: -6"},
      {R"({"segments": [{"t0": 0, "t1": 1}]})", "whisper: Whisper returned a null pointer."},
  };
  const auto audio = tone_wav(1);
  for (const auto& c : cases) {
    EnvVar script("KELVANTO_TEST_WHISPER_ENGINE", c.script);
    // Drops the context kept from the previous case, so each script meets a freshly loaded one.
    provider.unload_resident_whisper();
    auto r = provider.transcribe(audio, {{"model", "tiny"}}, options, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.message);
  }
  // Invalid UTF-8 from the engine: the index of the bad byte, and its length unless the text stops
  // mid-character.
  class Raw final : public WhisperContext {
   public:
    explicit Raw(std::string text) : text_(std::move(text)) {}
    // Ignores the audio and returns the given bytes as one segment, so run_whisper's own text
    // check is what gets tested.
    std::expected<RawDecode, TranscriberError> decode(std::span<const float>,
                                                      const EngineDecodeParams&) override {
      return RawDecode{0, {RawSegment{text_, 0, 1}}};
    }
    std::string text_;
  };
  // 3200 samples are 0.2 s at 16000 Hz, the shortest clip that reaches decode. One sample fewer
  // gives an empty result without an error, as the last check here shows.
  const std::vector<float> samples(3200, 0.0f);
  // The literal is split because a hex escape takes every hex digit after it, and "cd" would be
  // read as part of \xff. Two good bytes come first, hence index 2, and 0xff can never start a
  // character, hence length 1.
  EXPECT_EQ(run_whisper(std::make_shared<Raw>("ab\xff"
                                              "cd"),
                        samples, options)
                .error()
                .message(),
            "whisper: Invalid UTF-8 detected in a string from Whisper. Index: 2, Length: 1.");
  // These are the first two bytes of a three-byte character, so the text stops mid-character and
  // no length is reported.
  EXPECT_EQ(run_whisper(std::make_shared<Raw>("ab\xe2\x82"), samples, options).error().message(),
            "whisper: Invalid UTF-8 detected in a string from Whisper. Index: 2.");
  EXPECT_TRUE(run_whisper(std::make_shared<Raw>("x"), std::vector<float>(3199), options)->empty());
}

TEST_F(WhisperProviderTest, OverrideServesEveryKeyAndKeepsTheFirstKey) {
  EnvVar model("KELVANTO_WHISPER_MODEL", kTestModel);
  EnvVar script("KELVANTO_TEST_WHISPER_ENGINE", R"({"segments": []})");
  // Nothing is installed in the model folder, so being ready rests on the override alone.
  EXPECT_EQ(provider.readiness({{"model", "small"}}), ProviderReadiness{});
  const auto audio = tone_wav(1);
  auto first = provider.transcribe(audio, {{"model", "small"}}, options, {});
  auto second = provider.transcribe(audio, {{"model", "base"}}, options, {});
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->document.model, "small");
  // Both keys lead to the same override file, so the second call reuses the resident context,
  // which still carries the key it was loaded under.
  EXPECT_EQ(second->document.model, "small");
}

TEST_F(WhisperProviderTest, DamagedModelFilesAreRefusedWithoutReachingTheEngine) {
  std::ifstream in(kTestModel, std::ios::binary);
  const std::string good((std::istreambuf_iterator<char>(in)), {});
  // Overwrites four bytes in a fresh copy, so the cases stay independent. The offset plus 4 must
  // lie within the file.
  auto patched = [&](std::size_t at, std::int32_t value) {
    std::string bytes = good;
    std::memcpy(bytes.data() + at, &value, 4);
    return bytes;
  };
  // The file opens with a 4-byte magic and eleven 4-byte numbers, so a number's offset is 4 plus 4
  // times its index: the layer count, index 4, sits at 20. "header-only" keeps just those 48
  // bytes, and "tail" is a complete model with five extra bytes, which must be refused too.
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"magic", patched(0, 0x12345678)},
      {"vocabulary", patched(4, 100)},
      {"width", patched(12, 1 << 20)},
      {"layers", patched(20, 100000)},
      {"text-width", patched(28, 32)},
      {"truncated", good.substr(0, good.size() / 2)},
      {"header-only", good.substr(0, 4 + 44)},
      {"tail", good + std::string(5, '\0')},
  };
  for (const auto& c : cases) {
    const auto path = dir / (std::string(c.name) + ".bin");
    // The temporary stream closes at the end of this statement, so the bytes are on disk before
    // the next line reads them.
    std::ofstream(path, std::ios::binary) << c.bytes;
    EXPECT_TRUE(whisper_model_file_problem(path)) << c.name;
    auto loaded = load_whisper_context(path, "tiny");
    ASSERT_FALSE(loaded) << c.name;
    EXPECT_EQ(loaded.error().message(), "whisper: Failed to create a new whisper context.") << c.name;
  }
  // The untouched file passes, which shows that the cases above fail because of their damage.
  EXPECT_EQ(whisper_model_file_problem(kTestModel), std::nullopt);
  EXPECT_EQ(load_whisper_context(dir / "nope.bin", "tiny").error().message(),
            "model not found at " + (dir / "nope.bin").string());
}

TEST(FlashAttentionTest, VariableAndQuantizedNames) {
  unsetenv("KELVANTO_WHISPER_FLASH_ATTN");
  EXPECT_FALSE(whisper_flash_attention("/m/ggml-large-v3-turbo-q5_0.bin"));
  EXPECT_TRUE(whisper_flash_attention("/m/ggml-small.bin"));
  // The small model has flash attention on by default, so each false here comes from the variable.
  // An empty value, "0" and "false" in the spellings tried turn it off; other text turns it on,
  // even "no".
  const struct {
    const char* value;
    bool on;
  } cases[] = {{"", false}, {"0", false}, {"FALSE", false}, {"False", false}, {"no", true}, {"1", true}};
  for (const auto& c : cases) {
    EnvVar flash("KELVANTO_WHISPER_FLASH_ATTN", c.value);
    EXPECT_EQ(whisper_flash_attention("/m/ggml-small.bin"), c.on) << c.value;
  }
}

// The real engine on the generated random-weight model.
TEST_F(WhisperProviderTest, RealEngineDecodesSpeechReloadsOnModelChangeAndUnloads) {
  install("ggml-tiny.bin");
  install("ggml-base.bin");
  const auto speech = dir / "speech.wav";
  // Needs espeak-ng on the PATH. It writes 22050 Hz audio, the source rate expected below.
  ASSERT_EQ(run("espeak-ng -w " + quoted(speech) +
                " 'Good morning everyone. Let us review the plan for the launch.'"),
            0);
  auto result = provider.transcribe(speech, {{"model", "tiny"}}, options, {"Call", 0, {}});
  ASSERT_TRUE(result) << result.error().message();
  const auto& doc = result->document;
  EXPECT_EQ(doc.model, "tiny");
  EXPECT_EQ(doc.source_sample_rate_hz, 22050u);
  EXPECT_GT(doc.duration_ms, 2000u);
  // Random weights make the words unpredictable, so only the shape is checked: at least one
  // segment, none ending before it starts, and starts that never go back.
  ASSERT_FALSE(doc.segments.empty());
  for (std::size_t i = 0; i < doc.segments.size(); ++i) {
    EXPECT_LE(doc.segments[i].start_ms, doc.segments[i].end_ms);
    if (i > 0) {
      EXPECT_LE(doc.segments[i - 1].start_ms, doc.segments[i].start_ms);
    }
  }
  const auto first_context = provider.resident().lock().context();

  // Under 0.2 s: no segments, the fields still filled.
  auto short_clip = provider.transcribe(tone_wav(0.19), {{"model", "tiny"}}, options, {});
  ASSERT_TRUE(short_clip);
  EXPECT_TRUE(short_clip->document.segments.empty());
  EXPECT_EQ(short_clip->document.duration_ms, 190u);
  EXPECT_EQ(provider.resident().lock().context(), first_context);

  // At 0.1 s this clip is also too short to decode, yet the model change still loads base and
  // replaces the resident context.
  auto other = provider.transcribe(tone_wav(0.1), {{"model", "base"}}, options, {});
  ASSERT_TRUE(other);
  EXPECT_EQ(other->document.model, "base");
  {
    const auto slot = provider.resident().lock();
    EXPECT_NE(slot.context(), first_context);
    // The extra "." spells the same file differently, and holds must still recognise it.
    EXPECT_TRUE(slot.holds(models() / "." / "ggml-base.bin"));
  }
  EXPECT_TRUE(provider.resident().last_use());
  // The first unload reports that something was dropped and the second that nothing was left,
  // after which there is no last use either.
  EXPECT_TRUE(provider.unload_resident_whisper());
  EXPECT_FALSE(provider.unload_resident_whisper());
  EXPECT_FALSE(provider.resident().last_use());
}

}  // namespace
}  // namespace kelvanto::transcriber
