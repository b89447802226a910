/*
 * Checks the parts of the transcriber that need neither audio nor a model file: error texts,
 * provider lookup, the local provider's description and the Markdown transcript. Each test builds
 * its own values and compares whole results, so the wording is part of what is fixed. Model
 * folders point to a path that holds nothing, since lookup and description must work without one.
 */
#include <gtest/gtest.h>

#include "kelvanto/transcriber/markdown.hpp"
#include "kelvanto/transcriber/registry.hpp"
#include "kelvanto/transcriber/whisper_provider.hpp"

namespace kelvanto::transcriber {
namespace {

// Messages are compared in full because they end up inside other texts: the fast provider's
// fallback warning quotes one with its "whisper: " prefix. In the last case {1, 2} is the line and
// column that close the message.
TEST(TranscriberErrorTest, EachVariantShowsItsMessage) {
  const struct {
    TranscriberError error;
    std::string message;
  } cases[] = {
      {TranscriberError::io_errno(ENOENT), "io: No such file or directory (os error 2)"},
      {TranscriberError::wav("bad"), "wav decode: bad"},
      {TranscriberError::flac("bad"), "flac decode: bad"},
      {TranscriberError::resample("bad"), "resample: bad"},
      {TranscriberError::model_not_found("/m/tiny"), "model not found at /m/tiny"},
      {TranscriberError::whisper("bad"), "whisper: bad"},
      {TranscriberError::download("bad"), "download: bad"},
      {TranscriberError::cancelled(), "download cancelled by user"},
      {TranscriberError{TranscriberError::HashMismatch{"f.bin", "aa", "bb"}},
       "hash mismatch for f.bin: expected aa, got bb"},
      {TranscriberError{
           TranscriberError::Json{base::json::Error{base::json::ErrorCode::custom, "oops", {1, 2}}}},
       "json: oops at line 1 column 2"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.message(), c.message);
}

// Lookup depends on the id alone, so the rest returns empty values. Transcribing gives an error,
// so a test that ran it by mistake would notice.
class FakeProvider final : public TranscriptionProvider {
 public:
  explicit FakeProvider(std::string id) : id_(std::move(id)) {}
  std::string id() const override { return id_; }
  std::string display_name() const override { return id_; }
  std::string summary() const override { return {}; }
  ProviderCapabilities capabilities() const override { return {}; }
  ConfigSchema config_schema() const override { return {}; }
  ProviderReadiness readiness(const ProviderConfig&) const override { return {}; }
  std::expected<TranscriptionResult, TranscriberError> transcribe(const std::filesystem::path&,
                                                                  const ProviderConfig&,
                                                                  const TranscribeOptions&,
                                                                  const TranscriptHeader&) override {
    return std::unexpected(TranscriberError::whisper("unused"));
  }

 private:
  std::string id_;
};

// An unknown id yields the local provider instead of an error, and fell_back tells the caller that
// a substitution took place.
TEST(ProviderRegistryTest, LookupMatchesIdsExactlyAndFallsBackToTheLocalEngine) {
  ProviderRegistry registry(std::make_shared<WhisperProvider>(ModelDirs{"/nowhere", std::nullopt}));
  EXPECT_EQ(registry.providers().size(), 1u);
  EXPECT_EQ(find_provider(registry, "parakeet").provider->id(), "local-whisper");
  EXPECT_TRUE(find_provider(registry, "parakeet").fell_back);
  EXPECT_FALSE(find_provider(registry, "local-whisper").fell_back);

  registry.append(std::make_shared<FakeProvider>("parakeet"));
  EXPECT_EQ(find_provider(registry, "parakeet").provider->id(), "parakeet");
  EXPECT_FALSE(find_provider(registry, "parakeet").fell_back);
  EXPECT_TRUE(find_provider(registry, "Parakeet").fell_back);
  // The provider returned is the local one either way, so only the flag shows that the id did not
  // match. It records how the provider was found, not which one it is.
  EXPECT_TRUE(find_provider(registry, "LOCAL-WHISPER").fell_back);

  const std::map<std::string, ProviderConfig> configs{{"parakeet", {{"x", "1"}}}};
  EXPECT_EQ(provider_config(configs, "parakeet"), (ProviderConfig{{"x", "1"}}));
  // An id without saved settings gives an empty configuration and no error.
  EXPECT_TRUE(provider_config(configs, "local-whisper").empty());
}

TEST(WhisperProviderDescriptionTest, FixedDescriptionAndModelChoice) {
  WhisperProvider provider(ModelDirs{"/nowhere", std::nullopt});
  EXPECT_EQ(provider.display_name(), "Local");
  EXPECT_EQ(provider.summary(), "Runs entirely on your device. No data ever leaves it.");
  EXPECT_EQ(provider.capabilities(), (ProviderCapabilities{true, false, true, false}));
  const auto schema = provider.config_schema();
  ASSERT_EQ(schema.fields.size(), 1u);
  EXPECT_EQ(schema.fields[0].key, "model");
  EXPECT_EQ(schema.fields[0].help, "Smaller models are faster but slightly less accurate.");
  const auto& choice = std::get<ModelChoiceFieldKind>(schema.fields[0].kind);
  EXPECT_EQ(choice.default_key, "large-v3-turbo-q5_0");
  EXPECT_EQ(choice.options,
            (std::vector<ConfigOption>{{"base", "Base / Multilingual - 142 MB"},
                                       {"small", "Small / Multilingual - 466 MB"},
                                       {"large-v3-turbo-q5_0", "Large / Multilingual - 548 MB (default)"}}));
  // A model can have a label without being offered: tiny.en is not among the three options above.
  // A key outside the catalog, such as medium, has none.
  EXPECT_EQ(model_option_label("tiny.en")->label, "Tiny.en / English - 75 MB");
  EXPECT_FALSE(model_option_label("medium"));

  EXPECT_EQ(configured_whisper_model({}), "large-v3-turbo-q5_0");
  // A saved empty value counts as unset and gives the default, while tiny is accepted although the
  // options do not list it.
  EXPECT_EQ(configured_whisper_model({{"model", ""}}), "large-v3-turbo-q5_0");
  EXPECT_EQ(configured_whisper_model({{"model", "tiny"}}), "tiny");
}

vault::TranscriptSegment segment(std::uint64_t start, std::string text,
                                 std::optional<std::string> speaker = {}) {
  vault::TranscriptSegment s;
  s.start_ms = start;
  s.text = std::move(text);
  s.speaker = std::move(speaker);
  return s;
}

TEST(TranscriptMarkdownTest, HeadingAndLines) {
  // 1,700,000,000 s is 22:13:20 UTC on 14 November 2023, and the 500 in the second member does not
  // show. The asterisks in the title pass through unescaped.
  const TranscriptHeader header{"Plan *v2*", 3'600'000, base::UtcInstant{1'700'000'000, 500}};
  EXPECT_EQ(render_transcript_markdown(header, {}),
            "_Meeting \u00b7 Plan *v2* \u00b7 started 2023-11-14T22:13:20Z \u00b7 duration 1:00:00_\n\n_(no "
            "segments)_\n");

  // Label and text are both trimmed, so "  S1 " becomes "S1: ". The next segment has only
  // speaker_name, which must not appear, since the label comes from speaker. An empty speaker
  // still counts as present and leaves a bare ": ".
  auto named = segment(0, "  hello ", std::string("  S1 "));
  auto unnamed = segment(0, " hello");
  unnamed.speaker_name = "Ann";
  const std::vector<vault::TranscriptSegment> segments{named,
                                                       unnamed,
                                                       segment(65'000, "", std::string()),
                                                       segment(3'599'999, "x"),
                                                       segment(3'600'000, "y"),
                                                       segment(360'000'000, "z")};
  const auto text = render_transcript_markdown(header, segments);
  // Skips the heading up to the first blank line. Times are cut, not rounded: 3,599,999 ms stays
  // 00:59:59. Hours have at least two digits and grow when needed, as 360,000,000 ms gives
  // 100:00:00.
  EXPECT_EQ(text.substr(text.find("\n\n") + 2),
            "> [00:00:00] S1: hello\n> [00:00:00] hello\n> [00:01:05] : \n> [00:59:59] x\n> [01:00:00] y\n"
            "> [100:00:00] z\n");
}

TEST(TranscriptMarkdownTest, DurationForms) {
  const struct {
    std::uint64_t ms;
    std::string text;
  } cases[] = {{0, "0:00"}, {125'000, "2:05"}, {3'599'999, "59:59"}, {3'723'000, "1:02:03"}};
  // Below one hour the form is minutes and seconds, so 125,000 ms gives 2:05; from there on hours
  // lead and minutes are padded, so 3,723 s gives 1:02:03. Searching with the closing underscore
  // and line break keeps a longer value from matching.
  for (const auto& c : cases) {
    const auto text = render_transcript_markdown({"t", c.ms, {}}, {});
    EXPECT_NE(text.find("duration " + c.text + "_\n"), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace kelvanto::transcriber
