/*
 * Checks the key that decides whether stored enrichment results still apply, and the JSON file
 * that stores them. The inputs are first framed into labelled byte parts, which one test compares
 * byte by byte; the full key also depends on the audio file's content. The fixture's inputs refer
 * to its segment list instead of copying it, so a test edits a segment and simply asks for the key
 * again. The last test writes a cache, reads it back and feeds the parser input it must refuse.
 */
#include "kelvanto/app/pipeline/enrichment_cache.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "kelvanto/base/temp_dir.hpp"

namespace kelvanto::app::pipeline {
namespace {

using namespace std::string_literals;

std::string zeros(std::size_t n) {
  return std::string(n, '\0');
}
// Lowest byte first: 1000 is 0x3E8, so it gives E8 03 and then six zero bytes.
std::string le64(std::uint64_t v) {
  std::string out;
  for (int i = 0; i < 8; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
  return out;
}

// The bytes from `label` up to the next label (each starts with a zero byte and ends in ':').
std::string part(const std::string& tail, const std::string& label) {
  // The s suffix keeps the leading zero byte; a plain literal would end there and the search would
  // look for an empty string.
  const auto at = tail.find("\0"s + label);
  if (at == std::string::npos) return "<missing>";
  static const char* labels[] = {
      "transcript:", "manual_notes:", "diarize_model:", "summarize_model:", "config:", "calendar_attendees:"};
  // The nearest following label ends the part, and the last part runs to the end. Stopping at any
  // zero byte would not do, because the length fields are full of them.
  std::size_t end = tail.size();
  for (const char* next : labels) {
    const auto found = tail.find("\0"s + next, at + 1);
    if (found != std::string::npos && found < end) end = found;
  }
  return tail.substr(at, end - at);
}

class EnrichmentCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ofstream(audio(), std::ios::binary) << "audio-bytes";
    inputs.audio = audio();
    // This is a view, so later changes to elements of `segments` reach the key without assigning
    // again.
    inputs.segments = segments;
    inputs.diarization_enabled = inputs.summarization_enabled = inputs.auto_attribution_enabled = true;
    inputs.diarize_cluster_threshold = 0.5F;
    inputs.overlap_near = 0.6F;
    inputs.auto_attribution_tau_abs = 0.75F;
    inputs.auto_attribution_tau_margin = 0.1F;
  }
  std::filesystem::path audio() const { return dir.path() / "audio.flac"; }

  base::TempDir dir;
  std::vector<vault::TranscriptSegment> segments = {
      {"seg-0", 0, 1000, "hello", "Speaker 1", std::nullopt, 0.5F},
      {"seg-1", 1000, 2500, "world", std::nullopt, std::nullopt, std::nullopt}};
  EnrichmentKeyInputs inputs;
};

TEST_F(EnrichmentCacheTest, KeyPartsAsFramed) {
  auto tail = enrichment_key_tail(inputs);
  // The segment count comes first, then start, end, text length and text for each segment. The
  // length before each text keeps neighbouring texts from running together. Speakers are left out.
  EXPECT_EQ(part(tail, "transcript:"), "\0transcript:"s + le64(2) + le64(0) + le64(1000) + le64(5) + "hello" +
                                           le64(1000) + le64(2500) + le64(5) + "world");
  EXPECT_EQ(part(tail, "manual_notes:"), "\0manual_notes:"s + zeros(8));
  inputs.manual_notes = "";
  // Empty notes and absent notes are both framed as length 0, so they share a key.
  EXPECT_EQ(enrichment_key_tail(inputs), tail);
  inputs.manual_notes = "mine";
  EXPECT_EQ(part(enrichment_key_tail(inputs), "manual_notes:"), "\0manual_notes:"s + le64(4) + "mine");

  EXPECT_EQ(part(tail, "diarize_model:"), "\0diarize_model:none"s);
  inputs.segmentation_model = "/models/diarize/seg.onnx";
  // One model alone still reads as none; both are needed, and then only their file names are used,
  // not the folder.
  EXPECT_EQ(part(enrichment_key_tail(inputs), "diarize_model:"), "\0diarize_model:none"s);
  inputs.embedding_model = "/models/diarize/emb.onnx";
  EXPECT_EQ(part(enrichment_key_tail(inputs), "diarize_model:"), "\0diarize_model:seg.onnx+emb.onnx"s);
  EXPECT_EQ(part(tail, "summarize_model:"), "\0summarize_model:none"s);
  // A path that ends in a slash has no file name, which is framed as a question mark.
  inputs.summarizer_model = "/models/";
  EXPECT_EQ(part(enrichment_key_tail(inputs), "summarize_model:"), "\0summarize_model:?"s);

  // Three bytes for the enabled features and a fourth for calendar candidates, absent here. The
  // text is a separate literal because the c of "ct" is a hex digit and would be taken into the
  // \x00 escape.
  EXPECT_EQ(part(tail, "config:"), "\0config:\x01\x01\x01\x00"s + "ct=0.5;on=0.6;aa_abs=0.75;aa_margin=0.1");
  EXPECT_EQ(part(tail, "calendar_attendees:"), "\0calendar_attendees:"s + zeros(8));

  const voiceid::CalendarCandidate candidates[] = {{"Ana", std::nullopt, std::nullopt}, {"Bo", "bo", 7}};
  inputs.calendar_candidates = candidates;
  tail = enrichment_key_tail(inputs);
  // Skips 8 bytes, the zero byte and the seven of "config:", to reach the four flags; the last is
  // now set.
  EXPECT_EQ(part(tail, "config:").substr(8, 4), "\x01\x01\x01\x01"s);
  // After the count, each candidate is name, contact id, voice id and a presence byte. Ana's
  // missing voice is eight zeros followed by 0, so it differs from a real voice 0, which would be
  // followed by 1.
  EXPECT_EQ(part(tail, "calendar_attendees:"), "\0calendar_attendees:"s + le64(2) + le64(3) + "Ana" +
                                                   zeros(8) + zeros(8) + zeros(1) + le64(2) + "Bo" + le64(2) +
                                                   "bo" + le64(7) + "\x01");
  EXPECT_EQ(shortest_fixed(1.0F), "1");
  // The digits are the shortest that give back the same float; widened to double, 0.35F would
  // print as 0.3499999940395355.
  EXPECT_EQ(shortest_fixed(0.35F), "0.35");
  EXPECT_EQ(shortest_fixed(0.02F), "0.02");
}

TEST_F(EnrichmentCacheTest, KeyFollowsTextAndAudioButNotSpeakers) {
  const auto key = enrichment_cache_key(inputs);
  ASSERT_TRUE(key);
  EXPECT_EQ(key->size(), 64U);
  // Speaker labels and names can change without making the stored results stale.
  segments[0].speaker = "Speaker 2";
  segments[1].speaker_name = "Ana";
  EXPECT_EQ(enrichment_cache_key(inputs), key);
  // One letter changes but the length does not, so the text itself must be in the key; the audio
  // edit below does the same for the file.
  segments[1].text = "worle";
  EXPECT_NE(enrichment_cache_key(inputs), key);
  segments[1].text = "world";
  std::ofstream(audio(), std::ios::binary) << "audio-bytez";
  EXPECT_NE(enrichment_cache_key(inputs), key);
  std::filesystem::remove(audio());
  // Without readable audio there is no key at all, rather than one made from the other inputs.
  EXPECT_EQ(enrichment_cache_key(inputs), std::nullopt);
}

TEST_F(EnrichmentCacheTest, FileRoundTripAndMisses) {
  EnrichmentCache cache;
  cache.key = std::string(64, 'a');
  cache.segments = segments;
  voiceid::Participant p;
  p.label = "Ana";
  p.matched = true;
  cache.speakers = voiceid::NoteSpeakers{{p}};
  cache.summary = vault::MeetingSummary{"Budget", "## Summary\n\nBody", {"work"}, {}};
  cache.summary->extra.push_back(
      {base::yaml::Node::string("meeting_type"), base::yaml::Node::string("standup")});
  const auto path = dir.path() / "enrichment-cache.json";
  ASSERT_TRUE(write_enrichment_cache(cache, path));
  auto back = read_enrichment_cache(path);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->key, cache.key);
  EXPECT_EQ(back->segments, cache.segments);
  EXPECT_EQ(back->speakers, cache.speakers);
  ASSERT_TRUE(back->summary);
  EXPECT_EQ(back->summary->title, "Budget");
  EXPECT_EQ(back->summary->extra, cache.summary->extra);
  // Comparing the serialized forms also covers the summary fields not compared one by one above.
  EXPECT_EQ(serialize_enrichment_cache(*back), serialize_enrichment_cache(cache));
  // No temporary file may remain next to the cache after a successful write.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / ".enrichment-cache.json.tmp"));

  // Optional fields may be missing and an unknown member such as "legacy" is ignored.
  auto bare = parse_enrichment_cache(
      R"({"key": "k", "segments": [{"start_ms": 0, "end_ms": 5, "text": "t"}], "legacy": {"centroid": [1]}})");
  ASSERT_TRUE(bare) << bare.error().to_string();
  EXPECT_EQ(bare->summary, std::nullopt);
  EXPECT_EQ(bare->speakers, std::nullopt);
  EXPECT_EQ(bare->segments.at(0),
            (vault::TranscriptSegment{std::nullopt, 0, 5, "t", std::nullopt, std::nullopt, std::nullopt}));
  // In order: no key, a repeated key, a segment without end_ms, a summary without a title, and a
  // second JSON value after the first.
  for (const char* refused : {R"({"segments": []})", R"({"key": "k", "segments": [], "key": "k"})",
                              R"({"key": "k", "segments": [{"start_ms": 0, "text": "t"}]})",
                              R"({"key": "k", "segments": [], "summary": {"tags": [], "body_md": ""}})",
                              R"({"key": "k", "segments": []} [])"}) {
    EXPECT_FALSE(parse_enrichment_cache(refused)) << refused;
  }
  EXPECT_FALSE(read_enrichment_cache(dir.path() / "missing.json"));
}

}  // namespace
}  // namespace kelvanto::app::pipeline
