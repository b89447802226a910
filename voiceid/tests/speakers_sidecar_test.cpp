/*
 * Checks the JSON text in which participants are stored: what is written, what is accepted or
 * refused when read, and how the file itself is handled. One fully filled participant and its
 * exact text serve both directions, so a change to the format shows up in writing and in reading.
 * The parser is checked for missing optional members and for malformed input, and the file test
 * then covers the same rules on disk along with the error prefixes.
 */
#include "kelvanto/voiceid/speakers_sidecar.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "kelvanto/base/temp_dir.hpp"
#include "test_support.hpp"

namespace kelvanto::voiceid {
namespace {

// Has to match kFullText member by member. The quotes in the label need escaping, and the second
// candidate has neither slug nor speaker id, so null is covered as well.
Participant full_participant() {
  Participant p;
  p.cluster = 1;
  p.label = "Ana \"A\" Lima";
  p.speaker_id = 7;
  p.matched = true;
  p.user_named = true;
  p.samples_ms = {{1000, 4000}, {9000, 12500}};
  p.total_speech_ms = 6500;
  p.reliable_speech_ms = 6000;
  p.similarity = 0.8F;
  p.overlap_suspect = true;
  p.suggestion = Suggestion{9, "Bo", 0.71F, 0.1F, true};
  p.calendar_suggestion = CalendarSuggestion{true, {{"Cy", "cy", 3}, {"Di", std::nullopt, std::nullopt}}};
  p.contact_slug = "ana-lima";
  p.attribution = "confirmed";
  p.is_self = false;
  return p;
}

// Compared byte for byte, so member order, the indent of two spaces and the absence of a final
// newline are all part of the format. Floats appear in short form, 0.8 and not 0.800000012, yet
// must read back as the same float.
constexpr const char* kFullText = R"({
  "participants": [
    {
      "cluster": 1,
      "label": "Ana \"A\" Lima",
      "speaker_id": 7,
      "matched": true,
      "user_named": true,
      "samples_ms": [
        {
          "start_ms": 1000,
          "end_ms": 4000
        },
        {
          "start_ms": 9000,
          "end_ms": 12500
        }
      ],
      "total_speech_ms": 6500,
      "reliable_speech_ms": 6000,
      "similarity": 0.8,
      "overlap_suspect": true,
      "suggestion": {
        "speaker_id": 9,
        "display_name": "Bo",
        "similarity": 0.71,
        "margin": 0.1,
        "from_calendar": true
      },
      "calendar_suggestion": {
        "deductive": true,
        "candidates": [
          {
            "display_name": "Cy",
            "contact_slug": "cy",
            "speaker_id": 3
          },
          {
            "display_name": "Di",
            "contact_slug": null,
            "speaker_id": null
          }
        ]
      },
      "contact_slug": "ana-lima",
      "attribution": "confirmed",
      "is_self": false
    }
  ]
})";

TEST(SpeakersSidecar, WritesTheCanonicalTextAndReadsItBack) {
  // An empty list stays on one line instead of being opened and closed on two.
  EXPECT_EQ(serialize_speakers({}).value(), "{\n  \"participants\": []\n}");
  const Participant p = full_participant();
  EXPECT_EQ(serialize_speakers({&p, 1}).value(), kFullText);
  auto back = parse_speakers(kFullText);
  ASSERT_TRUE(back) << back.error().to_string();
  ASSERT_EQ(back->participants.size(), 1U);
  EXPECT_EQ(back->participants[0], p);
}

TEST(SpeakersSidecar, AbsentAndNonFiniteValuesBecomeNull) {
  Participant p;
  p.label = "Speaker 1";
  // JSON has no way to write NaN or infinity. Here the similarity alone becomes null and reads
  // back as absent.
  p.similarity = std::numeric_limits<float>::quiet_NaN();
  // A suggestion the reader could not read back is never stored.
  p.suggestion = Suggestion{2, "Bo", std::numeric_limits<float>::infinity(), 0.2F, false};
  const auto text = serialize_speakers({&p, 1}).value();
  EXPECT_NE(text.find("\"similarity\": null"), std::string::npos);
  // An infinite similarity costs the whole suggestion, because a suggestion without that number
  // would be refused on reading.
  EXPECT_NE(text.find("\"suggestion\": null"), std::string::npos);
  EXPECT_NE(text.find("\"speaker_id\": null"), std::string::npos);
  EXPECT_NE(text.find("\"attribution\": null"), std::string::npos);
  auto back = parse_speakers(text);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(back->participants[0].suggestion, std::nullopt);
  EXPECT_EQ(back->participants[0].similarity, std::nullopt);
}

TEST(SpeakersSidecar, ReadsDefaultsOfOptionalMembers) {
  // Besides the missing members, this covers an unknown member, whole numbers where floats are
  // expected, and white space after the closing brace.
  auto read = parse_speakers(
      R"({"participants": [{"cluster": 0, "label": "A", "matched": false, "centroid": [0.5, 1],
          "suggestion": {"speaker_id": 4, "display_name": "B", "similarity": 0.5, "margin": 1},
          "calendar_suggestion": {"deductive": false, "candidates": [{"display_name": "C"}]},
          "attribution": null}]}  )"
      "\n");
  ASSERT_TRUE(read) << read.error().to_string();
  const auto& p = read->participants.at(0);
  // Missing reliable speech must not read as 0, which would mean that none was found. Missing
  // total speech does become 0.
  EXPECT_EQ(p.reliable_speech_ms, kReliableSpeechUnknown);
  EXPECT_EQ(p.total_speech_ms, 0U);
  EXPECT_FALSE(p.user_named);
  EXPECT_TRUE(p.samples_ms.empty());
  EXPECT_EQ(p.attribution, std::nullopt);
  ASSERT_TRUE(p.suggestion);
  EXPECT_FALSE(p.suggestion->from_calendar);
  EXPECT_EQ(p.calendar_suggestion->candidates.at(0), (CalendarCandidate{"C", std::nullopt, std::nullopt}));
  // The legacy member is gone once written again.
  EXPECT_EQ(serialize_speakers(read->participants).value().find("centroid"), std::string::npos);
}

TEST(SpeakersSidecar, RefusesMalformedFiles) {
  // These three members are the required ones, so each case that adds to them fails for its
  // addition alone.
  const std::string ok = R"("cluster": 0, "label": "A", "matched": true)";
  // An unknown member is accepted elsewhere, but not when repeated: a key given twice is refused
  // whether or not it is known. The values of attribution are matched with regard to case.
  const std::pair<const char*, std::string> cases[] = {
      {"no label", R"({"participants": [{"cluster": 0, "matched": true}]})"},
      {"no cluster", R"({"participants": [{"label": "A", "matched": true}]})"},
      {"no matched", R"({"participants": [{"cluster": 0, "label": "A"}]})"},
      {"no participants", R"({})"},
      {"attribution case", R"({"participants": [{)" + ok + R"(, "attribution": "Manual"}]})"},
      {"repeated key", R"({"participants": [{)" + ok + R"(, "label": "B"}]})"},
      {"repeated unknown key", R"({"participants": [{)" + ok + R"(, "x": 1, "x": 2}]})"},
      {"wrong type", R"({"participants": [{)" + ok + R"(, "is_self": 1}]})"},
      {"negative cluster", R"({"participants": [{"cluster": -1, "label": "A", "matched": true}]})"},
      {"range without end", R"({"participants": [{)" + ok + R"(, "samples_ms": [{"start_ms": 1}]}]})"},
      {"suggestion without margin",
       R"({"participants": [{)" + ok +
           R"(, "suggestion": {"speaker_id": 1, "display_name": "B", "similarity": 1}}]})"},
      {"trailing text", R"({"participants": []} x)"},
      {"not json", "{"},
  };
  // The case name is printed on failure, since the loop would not show which input was accepted.
  for (const auto& [name, text] : cases) EXPECT_FALSE(parse_speakers(text)) << name;
}

TEST(SpeakersSidecar, FileReadAndWrite) {
  base::TempDir dir;
  const auto path = dir.path() / "speakers.json";
  auto missing = read_speakers_sidecar(path);
  ASSERT_TRUE(missing);
  // A file that isn't there is a normal result with no value, so callers can tell it from a file
  // that can't be read or parsed.
  EXPECT_EQ(*missing, std::nullopt);

  write_text(path, R"({"participants": [{"cluster": 0, "matched": true}]})");
  auto bad = read_speakers_sidecar(path);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("voiceid: parse speakers sidecar: missing field `label`"))
      << bad.error().message();

  const Participant p = full_participant();
  // Writing goes over the bad file from the step above, so an existing file is replaced as a
  // whole.
  ASSERT_TRUE(write_speakers_sidecar({&p, 1}, path));
  EXPECT_EQ(read_text(path), kFullText);
  // No temporary file may stay behind next to the finished one.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / ".speakers.json.tmp"));
  EXPECT_EQ(read_speakers_sidecar(path).value()->participants.at(0), p);

  Participant broken;
  // This label is not valid UTF-8, so serializing fails. The comparison below shows that the
  // earlier file is still complete after the refused write.
  broken.label = "\xff";
  auto refused = write_speakers_sidecar({&broken, 1}, path);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with("voiceid: serialize speakers sidecar: "));
  EXPECT_EQ(read_text(path), kFullText);

  // The path exists but is a directory, which must give an I/O error and not pass for a missing
  // file.
  auto unreadable = read_speakers_sidecar(dir.path());
  ASSERT_FALSE(unreadable);
  EXPECT_TRUE(unreadable.error().message().starts_with("io: ")) << unreadable.error().message();
}

}  // namespace
}  // namespace kelvanto::voiceid
