/*
 * Checks three helpers around a note's speakers file: the lock that guards changes to it, the
 * copying of participant names into transcript segments, and the path where it lives. The lock is
 * looked up by path through the shared state, so callers that spell one path differently still
 * exclude each other. Names are recomputed on each call, so a stale name never outlives the
 * participant it came from. The path is derived from the note's transcript reference and is
 * refused when it leads out of the vault.
 */
#include "kelvanto/app/pipeline/speakers.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "kelvanto/base/temp_dir.hpp"

namespace kelvanto::app::pipeline {
namespace {

TEST(NoteLock, OnePathOneLock) {
  AppState state;
  const auto lock = note_lock(state, "/v/m/n/speakers.json");
  EXPECT_EQ(note_lock(state, "/v/m//n/speakers.json"), lock);
  EXPECT_EQ(note_lock(state, "/v/m/n/speakers.json/"), lock);
  EXPECT_EQ(note_lock(state, "/v/m/./n/speakers.json"), lock);
  EXPECT_NE(note_lock(state, "/v/m/other/speakers.json"), lock);
  // Held by one change, a second change of the same file waits; another file's does not.
  std::unique_lock held(*lock);
  EXPECT_FALSE(note_lock(state, "/v/m/n/speakers.json")->try_lock());
  const auto other = note_lock(state, "/v/m/other/speakers.json");
  EXPECT_TRUE(other->try_lock());
  other->unlock();
}

TEST(SpeakerNames, MatchedParticipantsNameTheirClusters) {
  auto participant = [](std::uint32_t cluster, std::string label, bool matched) {
    voiceid::Participant p;
    p.cluster = cluster;
    p.label = std::move(label);
    p.matched = matched;
    return p;
  };
  auto segment = [](std::optional<std::string> speaker) {
    vault::TranscriptSegment s;
    s.text = "t";
    s.speaker = std::move(speaker);
    // Each segment starts with an old name, so an empty name afterwards proves that it was
    // cleared.
    s.speaker_name = "stale";
    return s;
  };
  // Labels count from one and clusters from zero: "Speaker 1" is cluster 0 and "Speaker 3" is
  // cluster 2.
  std::vector<vault::TranscriptSegment> segments = {segment("Speaker 1"), segment("Speaker 2"),
                                                    segment(std::nullopt), segment("speaker 1"),
                                                    segment("Speaker 3")};
  // Cluster 2 appears twice, and the later entry, Di, wins.
  const std::vector<voiceid::Participant> people = {participant(0, "Ana", true), participant(1, "Bo", false),
                                                    participant(2, "Cy", true), participant(2, "Di", true)};
  apply_speaker_names(segments, people);
  EXPECT_EQ(segments[0].speaker_name, "Ana");
  EXPECT_EQ(segments[1].speaker_name, std::nullopt);
  EXPECT_EQ(segments[2].speaker_name, std::nullopt);
  // The label comparison is case sensitive, so "speaker 1" finds no cluster.
  EXPECT_EQ(segments[3].speaker_name, std::nullopt);
  EXPECT_EQ(segments[4].speaker_name, "Di");
  EXPECT_EQ(segments[0].speaker, "Speaker 1");
  EXPECT_EQ(segments[0].text, "t");

  segments[0].speaker_name = "stale";
  apply_speaker_names(segments, {});
  for (const auto& s : segments) EXPECT_EQ(s.speaker_name, std::nullopt);
}

TEST(SpeakersPath, BesideTheTranscriptAndNeverOutsideTheVault) {
  base::TempDir vault;
  std::filesystem::create_directories(vault.path() / "meetings/x");
  vault::NoteRow row;
  row.id = "n1";
  row.rel_path = "meetings/x.md";
  // A note without a transcript has no speakers path.
  EXPECT_EQ(speakers_sidecar_path(vault.path(), row), std::nullopt);
  row.transcript_rel = "./x/transcript.json";
  // The reference is resolved from the note's own folder, meetings. The expected root is canonical
  // because a temporary directory can sit behind a symbolic link.
  EXPECT_EQ(speakers_sidecar_path(vault.path(), row),
            std::filesystem::canonical(vault.path()) / "meetings/x/speakers.json");
  for (const char* escaping : {"/etc/transcript.json", "../../../etc/transcript.json"}) {
    row.transcript_rel = escaping;
    EXPECT_EQ(speakers_sidecar_path(vault.path(), row), std::nullopt) << escaping;
  }
}

}  // namespace
}  // namespace kelvanto::app::pipeline
