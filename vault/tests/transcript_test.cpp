/*
 * Tests how a transcript document is stamped, hashed, written as JSON and read back. Stamping
 * takes engine output, fills in the schema version and the segment ids that are unset, drops the
 * edit time and stores a hash of the segments. The edit check later compares the segments with
 * that hash, so the tests stamp first, then change a field, then ask. Most writer tests feed their
 * own output back into the reader, while the reader tests use hand-written JSON and pin the exact
 * error texts, including the column.
 */
#include "kelvanto/vault/transcript.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>

#include "files_test_support.hpp"

namespace kelvanto::vault {
namespace {

using testing::read_golden;

// An omitted speaker stays absent. That is a different value from an empty string, and the hash
// keeps the two apart, so pass "" only when a present but empty speaker is meant.
TranscriptSegment segment(std::uint64_t start, std::uint64_t end, std::string text,
                          std::optional<std::string> speaker = std::nullopt) {
  TranscriptSegment s;
  s.start_ms = start;
  s.end_ms = end;
  s.text = std::move(text);
  s.speaker = std::move(speaker);
  return s;
}

// Machine output as an engine hands it over, before stamping.
TranscriptDocument engine_output() {
  // The three segments differ on purpose: one has every optional field but the id, one has a
  // preset id and no speaker, and one has empty text, a present but empty speaker and a NaN
  // confidence. Several tests rely on these positions, and the golden files depend on every value
  // here except the ones stamping replaces.
  TranscriptDocument doc;
  doc.model = "whisper-small.en";
  doc.language = "en";
  doc.source_path = "/vault/meetings/2025/03/2025-03-05T1407-weekly-sync/audio.flac";
  doc.source_sample_rate_hz = 16000;
  doc.source_channels = 2;
  doc.duration_ms = 62'500;
  doc.created_at = *base::parse_rfc3339("2025-03-05T14:08:11.5+01:00");
  // Quotes and non-ASCII characters are in the text so that the golden file pins how the writer
  // treats them.
  doc.segments.push_back(segment(0, 2'400, "Hello \"team\", caf\u00e9 \u2014 ready?", "SPEAKER_00"));
  doc.segments.back().speaker_name = "Ana";
  doc.segments.back().confidence = 0.9f;
  // A backslash, a tab and a control character exercise JSON escaping. The space after \x1b
  // matters: without it the hex escape would swallow the b and e of "bell" as further digits.
  doc.segments.push_back(segment(2'400, 5'100, "Path C:\\tmp\tand a\x1b bell"));
  doc.segments.back().id = "custom-id";
  doc.segments.back().confidence = 1.0f;
  doc.segments.push_back(segment(5'100, 9'000, "", ""));
  // JSON has no number for NaN, so this value cannot survive a round trip.
  doc.segments.back().confidence = std::numeric_limits<float>::quiet_NaN();
  return doc;
}

TEST(TranscriptDocument, StampedMachineOutputMatchesGolden) {
  TranscriptDocument doc = engine_output();
  // Any edit time will do. It is set only so that the check below can show that stamping clears
  // it.
  doc.edited_at = base::UtcInstant{1, 0};
  doc.stamp_machine_output();
  EXPECT_EQ(doc.schema_version, 1u);
  // Only segments without an id get one, built from their index: the first becomes seg-0, the
  // second keeps custom-id, and the third becomes seg-2 rather than seg-1.
  EXPECT_EQ(doc.segments[0].id, "seg-0");
  EXPECT_EQ(doc.segments[1].id, "custom-id");
  EXPECT_EQ(doc.segments[2].id, "seg-2");
  EXPECT_EQ(doc.edited_at, std::nullopt);
  EXPECT_EQ(doc.machine_hash, read_golden("transcript.machine_hash"));
  EXPECT_FALSE(doc.is_edited());

  auto bytes = doc.to_json();
  ASSERT_TRUE(bytes.has_value()) << bytes.error().to_string();
  EXPECT_EQ(*bytes, read_golden("transcript.json"));

  auto back = TranscriptDocument::from_json(*bytes);
  ASSERT_TRUE(back.has_value()) << back.error().to_string();
  EXPECT_EQ(back->segments[2].confidence, std::nullopt);  // NaN went out as null
  // Clearing the confidence makes the comparison possible: the reader returns it as absent, and a
  // NaN is not equal even to itself.
  doc.segments[2].confidence.reset();
  EXPECT_EQ(*back, doc);
}

// Pins the hash to literal values, so a change in the byte layout fed to it shows up here. Without
// segments the result is the SHA-256 of no bytes at all.
TEST(TranscriptDocument, MachineHashOfKnownInputs) {
  // Empty stream.
  EXPECT_EQ(transcript_machine_hash({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  const TranscriptSegment one[] = {segment(1, 2, "hi", "A")};
  EXPECT_EQ(transcript_machine_hash(one), "605343bec0451182d5598aa239e12c97b8e1fa846b1acdf5598b852f8c05dca2");
}

// Fixes which fields count as machine output. Speaker names, ids and confidences may change
// without touching the hash, while times, text and the speaker label may not.
TEST(TranscriptDocument, HashCoversTimesTextAndSpeakerOnly) {
  const std::vector<TranscriptSegment> base_list = engine_output().segments;
  const std::string reference = transcript_machine_hash(base_list);

  // Each edit works on a fresh copy of the base list, so a difference from the reference comes
  // from that one edit alone.
  auto changed = [&](auto edit) {
    std::vector<TranscriptSegment> list = base_list;
    edit(list);
    return transcript_machine_hash(list);
  };
  EXPECT_EQ(changed([](auto& l) { l[0].speaker_name = "Someone else"; }), reference);
  EXPECT_EQ(changed([](auto& l) { l[1].id = "other"; }), reference);
  EXPECT_EQ(changed([](auto& l) { l[0].confidence = 0.1f; }), reference);

  EXPECT_NE(changed([](auto& l) { l[0].text.back() = '!'; }), reference);
  EXPECT_NE(changed([](auto& l) { l[1].end_ms += 1; }), reference);
  EXPECT_NE(changed([](auto& l) { l[1].speaker = ""; }), reference);  // absent vs empty
  EXPECT_NE(changed([](auto& l) { l[2].speaker.reset(); }), reference);
  // Moving text across a segment boundary is a different stream thanks to the length prefixes.
  const TranscriptSegment ab[] = {segment(0, 1, "ab"), segment(1, 2, "c")};
  const TranscriptSegment a_bc[] = {segment(0, 1, "a"), segment(1, 2, "bc")};
  EXPECT_NE(transcript_machine_hash(ab), transcript_machine_hash(a_bc));
}

// A document counts as edited when its segments no longer match the stored hash or when an edit
// time is set. Each reason is tested without the other.
TEST(TranscriptDocument, EditTest) {
  TranscriptDocument doc = engine_output();
  EXPECT_FALSE(doc.is_edited());  // neither hash nor edit time
  doc.stamp_machine_output();
  // The display name is outside the hash, so renaming a speaker is not an edit. Changing the
  // speaker label two lines further down is one.
  doc.segments[0].speaker_name = "Renamed";
  EXPECT_FALSE(doc.is_edited());
  doc.segments[0].speaker = "SPEAKER_01";
  EXPECT_TRUE(doc.is_edited());
  // Stamping again takes the changed segments as the new machine output, so the hash matches once
  // more and only the edit time set next can make the document edited.
  doc.stamp_machine_output();
  doc.edited_at = doc.created_at;
  EXPECT_TRUE(doc.is_edited());
}

// Generated ids follow the index and are not checked against ids already present. Here the first
// segment gets seg-0 although the last one already carries it, and both keep it.
TEST(TranscriptDocument, StampKeepsExistingIdsAndCountsTheirPositions) {
  TranscriptDocument doc = engine_output();
  doc.segments = {segment(0, 1, "a"), segment(1, 2, "b"), segment(2, 3, "c"), segment(3, 4, "d")};
  doc.segments[1].id = "x";
  doc.segments[3].id = "seg-0";
  doc.stamp_machine_output();
  EXPECT_EQ(doc.segments[0].id, "seg-0");
  EXPECT_EQ(doc.segments[1].id, "x");
  EXPECT_EQ(doc.segments[2].id, "seg-2");
  EXPECT_EQ(doc.segments[3].id, "seg-0");
}

// An absent language is written as an explicit null, whereas an absent schema version, edit time
// and machine hash leave no key at all. The field order, the two-space indent and the missing
// final newline are part of the expected bytes.
TEST(TranscriptDocument, MinimalDocumentWritesLanguageNull) {
  TranscriptDocument doc;
  doc.model = "m";
  doc.source_path = "a.wav";
  doc.created_at = base::UtcInstant{1'741'183'689, 0};
  EXPECT_EQ(doc.to_json().value(),
            "{\n"
            "  \"model\": \"m\",\n"
            "  \"language\": null,\n"
            "  \"source_path\": \"a.wav\",\n"
            "  \"source_sample_rate_hz\": 0,\n"
            "  \"source_channels\": 0,\n"
            "  \"duration_ms\": 0,\n"
            "  \"created_at\": \"2025-03-05T14:08:09Z\",\n"
            "  \"segments\": []\n"
            "}");
  auto back = TranscriptDocument::from_json(doc.to_json().value());
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, doc);
}

// A lone 0xff byte is legal in a Linux file name but not in UTF-8. The writer returns an error for
// the whole document instead of replacing the byte.
TEST(TranscriptDocument, NonUtf8SourcePathFailsToSerialize) {
  TranscriptDocument doc = engine_output();
  doc.source_path = std::filesystem::path(std::string("/tmp/\xff.wav"));
  auto bytes = doc.to_json();
  ASSERT_FALSE(bytes.has_value());
  EXPECT_EQ(bytes.error().to_string(), "path contains invalid UTF-8 characters");
}

// Holds just the required fields, with no language, schema version, edit time or hash. It is 143
// bytes long, so with " x" appended the stray character is at column 145, as the error case below
// expects.
constexpr std::string_view kMinimal =
    R"({"model":"m","source_path":"p","source_sample_rate_hz":1,"source_channels":1,"duration_ms":1,)"
    R"("created_at":"2025-01-01T00:00:00Z","segments":[]})";

// Shows what the reader tolerates: unknown keys at both levels, any key order, surrounding spaces,
// null for optional fields and a time with an offset, which is converted to UTC.
TEST(TranscriptDocument, ReaderAcceptsExtrasNullsOffsetsAndTheArrayForm) {
  auto doc = TranscriptDocument::from_json(
      R"(  {"extra":{"deep":[1,2]},"segments":[{"text":"t","end_ms":2,"start_ms":1,"confidence":-3,"x":1}],)"
      R"("language":null,"model":"m","source_path":"p","source_sample_rate_hz":16000,"source_channels":2,)"
      R"("duration_ms":18446744073709551615,"created_at":"2025-01-01T01:00:00.25+01:00","edited_at":null,)"
      R"("machine_hash":null,"schema_version":null}  )");
  ASSERT_TRUE(doc.has_value()) << doc.error().to_string();
  EXPECT_EQ(doc->language, std::nullopt);
  EXPECT_EQ(doc->schema_version, std::nullopt);
  // 18446744073709551615 is the largest 64-bit value, so it must be read as an integer; a detour
  // through double would round it.
  EXPECT_EQ(doc->duration_ms, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(base::format_rfc3339(doc->created_at), "2025-01-01T00:00:00.250Z");
  ASSERT_EQ(doc->segments.size(), 1u);
  // Confidence is not limited to the range 0 to 1; a negative number is kept as it is.
  EXPECT_EQ(doc->segments[0].confidence, -3.0f);
  // Unknown keys are dropped on reading, so writing the document again loses them.
  EXPECT_EQ(doc->to_json().value().find("extra"), std::string::npos);

  // The same document may come as an array, with values matched by position. All 11 places must be
  // filled, with null standing for an absent optional; each segment is likewise an array of seven,
  // with the text fourth and the confidence last.
  auto array_form = TranscriptDocument::from_json(
      R"([1,"m",null,"p",1,1,1,"2025-01-01T00:00:00Z",[[null,1,2,"t",null,null,0.5]],null,null])");
  ASSERT_TRUE(array_form.has_value()) << array_form.error().to_string();
  EXPECT_EQ(array_form->schema_version, 1u);
  EXPECT_EQ(array_form->segments.at(0).confidence, 0.5f);
}

// Found by fuzzing: a confidence beyond float's range reads as infinity, goes out as null and
// comes back absent, the same as NaN.
TEST(TranscriptDocument, ConfidenceBeyondFloatRangeIsWrittenAsNull) {
  // 1e39 fits a double but exceeds the largest float, about 3.4e38.
  auto doc = TranscriptDocument::from_json(
      R"({"model":"m","source_path":"p","source_sample_rate_hz":1,"source_channels":1,"duration_ms":1,)"
      R"("created_at":"2025-01-01T00:00:00Z","segments":[{"start_ms":0,"end_ms":1,"text":"t","confidence":1e39}]})");
  ASSERT_TRUE(doc.has_value()) << doc.error().to_string();
  EXPECT_TRUE(std::isinf(doc->segments.at(0).confidence.value()));
  // The view points into a temporary string that lives until the end of this statement, so parsing
  // has to happen within it.
  auto back = TranscriptDocument::from_json(std::string_view(doc->to_json().value()));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->segments.at(0).confidence, std::nullopt);
}

// Columns count from 1 and name the last byte read when the error was noticed. In the first case
// the second "model" key ends at byte 20, so the duplicate is reported before its value is read. A
// missing field shows only at the closing brace, and when several are missing the first one in
// field order is named.
TEST(TranscriptDocument, ReaderErrors) {
  struct Case {
    std::string input;
    std::string message;
  };
  // Ends in an empty segments array without the closing brace. Cases that need a segment cut off
  // the last two characters, the "[]", and append their own array.
  const std::string tail =
      R"("source_path":"p","source_sample_rate_hz":1,"source_channels":1,"duration_ms":1,)"
      R"("created_at":"2025-01-01T00:00:00Z","segments":[])";
  const Case cases[] = {
      {R"({"model":"a","model":"b",)" + tail + "}", "duplicate field `model` at line 1 column 20"},
      {R"({"source_path":"p"})", "missing field `model` at line 1 column 19"},
      {R"({"model":"m","source_path":"p","segments":[]})",
       "missing field `source_sample_rate_hz` at line 1 column 45"},
      {std::string(kMinimal) + " x", "trailing characters at line 1 column 145"},
      {R"({"model":"m",)" + tail.substr(0, tail.size() - 2) + R"([{"start_ms":1,"end_ms":2}]})",
       "missing field `text` at line 1 column 166"},
      {R"({"model":"m",)" + tail.substr(0, tail.size() - 2) + R"([{"start_ms":-1,"end_ms":2,"text":""}]})",
       "invalid value: integer `-1`, expected u64 at line 1 column 155"},
      {R"({"model":"m","source_channels":65536,)" + tail.substr(tail.find("\"duration_ms\"")) + "}",
       "invalid value: integer `65536`, expected u16 at line 1 column 36"},
      {R"({"model":"m","source_sample_rate_hz":1.5})",
       "invalid type: floating point `1.5`, expected u32 at line 1 column 40"},
      {R"({"model":"m","created_at":"yesterday"})", "input contains invalid characters at line 1 column 37"},
      {"[1,2]", "invalid length 2, expected struct TranscriptDocument with 11 elements at line 1 column 5"},
      {R"("text")", "invalid type: string \"text\", expected struct TranscriptDocument at line 1 column 6"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  for (const Case& c : cases) {
    auto doc = TranscriptDocument::from_json(c.input);
    ASSERT_FALSE(doc.has_value()) << c.input;
    EXPECT_EQ(doc.error().to_string(), c.message) << c.input;
  }
}

// Reading by path reports a VaultError, whose message puts "json: " or "io: " in front, so a
// caller can tell bad content from a file that could not be read.
TEST(TranscriptDocument, ReadsFromAPath) {
  const auto dir = std::filesystem::temp_directory_path() / "kelvanto-transcript-test";
  std::filesystem::create_directories(dir);
  const std::filesystem::path file = dir / "transcript.json";
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the file is read.
  std::ofstream(file, std::ios::binary) << read_golden("transcript.json");
  auto doc = TranscriptDocument::from_json(file);
  ASSERT_TRUE(doc.has_value()) << doc.error().message();
  EXPECT_EQ(doc->segments.size(), 3u);

  std::ofstream(file, std::ios::binary | std::ios::trunc) << "{";
  auto bad = TranscriptDocument::from_json(file);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind(), VaultError::Kind::Json);
  EXPECT_EQ(bad.error().message(), "json: EOF while parsing an object at line 1 column 1");

  auto missing = TranscriptDocument::from_json(dir / "absent.json");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "io: No such file or directory (os error 2)");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kelvanto::vault
