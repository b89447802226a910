/*
 * Checks that header text survives the trip through parse_frontmatter and render_frontmatter, and
 * that both calls hand back their failures as values. The helpers parsed, rendered and rewritten
 * wrap these calls for input that is expected to work: a failure is recorded against the test and
 * an empty value is passed on. Tests of refused input call the two functions directly. Rendering
 * is compared as exact text, or searched for one exact line, since key order, quoting and block
 * style are part of what is promised.
 */
#include "kelvanto/vault/frontmatter.hpp"

#include <gtest/gtest.h>

namespace kelvanto::vault {
namespace {

namespace yaml = base::yaml;

const std::string kRequired =
    "id: 01J0000000000000000000000A\n"
    "title: Weekly sync\n"
    "started_at: 2024-05-01T10:00:00Z\n";

// Uses EXPECT and a default value because the ASSERT macros of GoogleTest only work in functions
// that return void. A test therefore runs on after a failed parse, with an empty header.
Frontmatter parsed(const std::string& header) {
  auto frontmatter = parse_frontmatter(header);
  EXPECT_TRUE(frontmatter.has_value()) << (frontmatter ? "" : frontmatter.error().message());
  return frontmatter ? *frontmatter : Frontmatter{};
}

std::string rendered(const Frontmatter& frontmatter) {
  auto text = render_frontmatter(frontmatter);
  EXPECT_TRUE(text.has_value()) << (text ? "" : text.error().message());
  return text ? *text : "";
}

std::string rewritten(const std::string& header) {
  return rendered(parsed(header));
}

// Extra keys are YAML nodes rather than plain strings, so a name must be wrapped before it is
// compared with an entry or passed to set_extra_key and remove_extra_key. find_extra_key takes the
// bare text.
yaml::Node key(const char* text) {
  return yaml::Node::string(text);
}

TEST(Frontmatter, WritesEveryKeyInTableOrder) {
  // The keys stand far from their written order, and the transcript has its path after its
  // language. The duration is 2^64 - 1, the largest unsigned 64-bit value, which a signed or
  // floating-point step on the way would spoil.
  const std::string header =
      "calendar:\n"
      "  event: e1\n"
      "app:\n"
      "  version: 0.1.0\n"
      "  model: small\n"
      "  build: 7\n"
      "tags: [planning]\n"
      "participants: [Ana, 'Bo']\n"
      "transcript:\n"
      "  language: de\n"
      "  path: ./a/transcript.json\n"
      "  extra: kept\n"
      "audio: ./a/audio.flac\n"
      "duration_seconds: 18446744073709551615\n"
      "ended_at: 2024-05-01T12:30:00.250+01:00\n"
      "processing_status: done  # a comment\n" +
      kRequired + "schema_version: 1\n";
  // Version 1 becomes 2, the comment and the quotes around Bo are gone, and 12:30:00.250+01:00 is
  // written as 11:30:00.250Z. Keys without a field of their own, such as extra and
  // processing_status, follow the named ones at their level.
  EXPECT_EQ(rewritten(header),
            "schema_version: 2\n"
            "id: 01J0000000000000000000000A\n"
            "title: Weekly sync\n"
            "started_at: 2024-05-01T10:00:00Z\n"
            "ended_at: 2024-05-01T11:30:00.250Z\n"
            "duration_seconds: 18446744073709551615\n"
            "audio: ./a/audio.flac\n"
            "transcript:\n"
            "  path: ./a/transcript.json\n"
            "  language: de\n"
            "  extra: kept\n"
            "participants:\n"
            "- Ana\n"
            "- Bo\n"
            "tags:\n"
            "- planning\n"
            "app:\n"
            "  version: 0.1.0\n"
            "  model: small\n"
            "  build: 7\n"
            "calendar:\n"
            "  event: e1\n"
            "processing_status: done\n");
}

TEST(Frontmatter, FillsDefaultsForTheOptionalKeys) {
  // A tilde, nothing at all and the word null are three spellings of the YAML null, and each reads
  // like an absent key.
  Frontmatter frontmatter = parsed(kRequired + "ended_at: ~\naudio:\ntags: null\n");
  EXPECT_EQ(frontmatter.schema_version, std::nullopt);
  EXPECT_EQ(frontmatter.ended_at, std::nullopt);
  EXPECT_EQ(frontmatter.audio, std::nullopt);
  EXPECT_TRUE(frontmatter.tags.empty());
  // Absent single values are left out of the text, but the two lists are written as [] even when
  // empty. The version is written as 2 although the header read had none.
  EXPECT_EQ(rendered(frontmatter), "schema_version: 2\n" + kRequired + "participants: []\ntags: []\n");
}

TEST(Frontmatter, KeepsTheTranscriptFormRead) {
  Frontmatter plain = parsed(kRequired + "transcript: ./t.json\n");
  ASSERT_TRUE(plain.transcript.has_value());
  EXPECT_EQ(plain.transcript->path(), "./t.json");
  // The form read is remembered as a variant, and path() answers for both alternatives. The writer
  // follows the variant, so a plain path isn't turned into a mapping.
  EXPECT_TRUE(std::holds_alternative<std::string>(plain.transcript->form));
  EXPECT_NE(rendered(plain).find("\ntranscript: ./t.json\n"), std::string::npos);

  // What is kept is mapping against string, not the layout: the braces come back as an indented
  // block.
  Frontmatter structured = parsed(kRequired + "transcript: {path: ./t.json}\n");
  ASSERT_TRUE(structured.transcript.has_value());
  EXPECT_EQ(structured.transcript->path(), "./t.json");
  EXPECT_NE(rendered(structured).find("\ntranscript:\n  path: ./t.json\n"), std::string::npos);
}

TEST(Frontmatter, ConvertsTimesToUtc) {
  // The offset is subtracted: 00:30 at -02:30 is 03:00 in UTC. A fraction is padded to three, six
  // or nine digits, so .5 becomes .500.
  const std::pair<std::string, std::string> cases[] = {
      {"2024-05-01T10:00:00+01:00", "2024-05-01T09:00:00Z"},
      {"2024-05-01T00:30:00-02:30", "2024-05-01T03:00:00Z"},
      {"2024-05-01T10:00:00.5Z", "2024-05-01T10:00:00.500Z"},
      {"2024-05-01T10:00:00.000001Z", "2024-05-01T10:00:00.000001Z"},
      {"2024-05-01T10:00:00.123456789Z", "2024-05-01T10:00:00.123456789Z"},
      {"'2024-05-01T10:00:00Z'", "2024-05-01T10:00:00Z"},
  };
  for (const auto& [source, expected] : cases) {
    Frontmatter frontmatter = parsed("id: x\ntitle: t\nstarted_at: " + source + "\n");
    EXPECT_EQ(base::format_rfc3339(frontmatter.started_at), expected) << source;
    EXPECT_NE(rendered(frontmatter).find("started_at: " + expected + "\n"), std::string::npos);
  }
}

TEST(Frontmatter, RejectsValuesOfTheWrongType) {
  const std::pair<std::string, std::string> cases[] = {
      {"title: 2024\nid: x\nstarted_at: 2024-05-01T10:00:00Z\n",
       "yaml: title: invalid type: integer `2024`, expected a string at line 1 column 8"},
      {kRequired + "tags: [2024]\n",
       "yaml: tags[0]: invalid type: integer `2024`, expected a string at line 4 column 8"},
      {kRequired + "participants: Ana\n",
       "yaml: participants: invalid type: string \"Ana\", expected a sequence at line 4 column 15"},
      {kRequired + "app: cli\n",
       "yaml: app: invalid type: string \"cli\", expected struct AppMeta at line 4 column 6"},
      {kRequired + "app:\n  model: m\n", "yaml: app: missing field `version` at line 5 column 3"},
      {kRequired + "schema_version: -2\n",
       "yaml: schema_version: invalid value: integer `-2`, expected u32 at line 4 column 17"},
      {kRequired + "transcript: 5\n", "yaml: data did not match any variant of untagged enum TranscriptRef"},
      {kRequired + "transcript: {model: m}\n",
       "yaml: data did not match any variant of untagged enum TranscriptRef"},
      {"id: x\ntitle: t\nstarted_at: yesterday\n",
       "yaml: started_at: input contains invalid characters at line 3 column 13"},
      {"id: x\ntitle: t\nstarted_at: 2024\n",
       "yaml: started_at: invalid type: integer `2024`, expected an RFC 3339 formatted date and time string "
       "at "
       "line 3 column 13"},
      {kRequired + "calendar:\n  a: 1\n  a: 2\n",
       "yaml: calendar: duplicate entry with key \"a\" at line 5 column 3"},
  };
  for (const auto& [header, message] : cases) {
    auto frontmatter = parse_frontmatter(header);
    ASSERT_FALSE(frontmatter.has_value()) << header;
    EXPECT_EQ(frontmatter.error().kind(), VaultError::Kind::Yaml);
    EXPECT_EQ(frontmatter.error().message(), message);
  }
}

TEST(Frontmatter, QuotesTitlesThatWouldReadAsOtherValues) {
  // The title is set in memory, so the quoting is decided by the writer alone. A bare 2024 would
  // read back as an integer and be refused, and "Q3: plan #2" holds both a mapping mark and a
  // comment mark. The |- block drops the final line break, so "first\nsecond" returns without one
  // added.
  const std::pair<std::string, std::string> cases[] = {
      {"2024", "title: '2024'\n"},
      {"true", "title: 'true'\n"},
      {"", "title: ''\n"},
      {"null", "title: 'null'\n"},
      {"Q3: plan #2", "title: 'Q3: plan #2'\n"},
      {"Besprechung mit Jürgen", "title: Besprechung mit Jürgen\n"},
      {"first\nsecond", "title: |-\n  first\n  second\n"},
  };
  for (const auto& [title, line] : cases) {
    Frontmatter frontmatter = parsed(kRequired);
    frontmatter.title = title;
    std::string text = rendered(frontmatter);
    EXPECT_NE(text.find("\n" + line), std::string::npos) << text;
    EXPECT_EQ(parsed(text).title, title);
  }
}

TEST(Frontmatter, KeepsExtraKeysInFileOrderAfterTheNamedOnes) {
  // zeta stands before the required keys in the source, yet it is written after tags like the
  // other extra keys.
  Frontmatter frontmatter = parsed("zeta: 'z'\n" + kRequired + "alpha: [1, 2]\nmid: {k: v}\n");
  std::string text = rendered(frontmatter);
  EXPECT_TRUE(text.ends_with("tags: []\nzeta: z\nalpha:\n- 1\n- 2\nmid:\n  k: v\n")) << text;
  // Writing stamps version 2, so that is the one field in which the header read back may differ.
  // The comparison covers the order of the extra keys too.
  EXPECT_EQ(parsed(text), [&] {
    Frontmatter expected = frontmatter;
    expected.schema_version = 2;
    return expected;
  }());
}

TEST(Frontmatter, SetsAndRemovesExtraKeys) {
  ExtraMap extra = parsed(kRequired + "a: 1\nb: 2\nc: 3\n").extra;
  // Setting an existing key returns the old value and keeps its place at index 1. A new key goes
  // to the end and returns nothing.
  EXPECT_EQ(set_extra_key(extra, key("b"), yaml::Node::integer(20)), yaml::Node::integer(2));
  EXPECT_EQ(set_extra_key(extra, key("d"), yaml::Node::integer(4)), std::nullopt);
  ASSERT_EQ(extra.size(), 4u);
  EXPECT_EQ(extra[1].key, key("b"));
  EXPECT_EQ(extra[1].value, yaml::Node::integer(20));
  EXPECT_EQ(extra[3].key, key("d"));

  // The others keep their order: a removal is no swap with the last key.
  EXPECT_EQ(remove_extra_key(extra, key("a")), yaml::Node::integer(1));
  ASSERT_EQ(extra.size(), 3u);
  EXPECT_EQ(extra[0].key, key("b"));
  EXPECT_EQ(extra[1].key, key("c"));
  EXPECT_EQ(extra[2].key, key("d"));
  // From b, c, d this leaves b and d. Removing an unknown key returns nothing and changes nothing.
  EXPECT_EQ(remove_extra_key(extra, key("c")), yaml::Node::integer(3));
  EXPECT_EQ(remove_extra_key(extra, key("missing")), std::nullopt);
  ASSERT_EQ(extra.size(), 2u);
  ASSERT_NE(find_extra_key(extra, "b"), nullptr);
  EXPECT_EQ(*find_extra_key(extra, "b"), yaml::Node::integer(20));
}

TEST(Frontmatter, RefusesToWriteAHeaderThatCouldNotBeReadBack) {
  Frontmatter frontmatter = parsed(kRequired);
  // An extra key named like a field would put title into the text twice, which the parser refuses
  // as a duplicate. The message has no line or column, as there is no source text to point into.
  frontmatter.extra.push_back(yaml::Entry{key("title"), yaml::Node::string("shadow")});
  auto text = render_frontmatter(frontmatter);
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error().message(), "yaml: duplicate entry with key \"title\"");

  // Two equal extra keys clash in the same way, without any named field being involved.
  frontmatter.extra = {yaml::Entry{key("x"), yaml::Node::integer(1)},
                       yaml::Entry{key("x"), yaml::Node::integer(2)}};
  EXPECT_FALSE(render_frontmatter(frontmatter).has_value());
}

}  // namespace
}  // namespace kelvanto::vault
