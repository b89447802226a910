// The participant commands on a note with a transcript, its speakers side file and the cluster
// fingerprints the gallery kept for it.
#include "kelvanto/vault/transcript.hpp"
#include "kelvanto/voiceid/speakers_sidecar.hpp"
#include "people_bridge_fixture.hpp"

namespace kelvanto::app::testing {
namespace {

using nlohmann::json;

constexpr const char* kNoteRel = "meetings/2026/03/2026-03-10T1400-weekly.md";
// The folder has the note's name without .md and must match the transcript path in the note's
// frontmatter.
constexpr const char* kFolder = "meetings/2026/03/2026-03-10T1400-weekly";

// SetUp puts the gallery, note, transcript and side file on disk but does not start the program,
// so a test can still change them before it calls start. The helpers stored and speaker_names read
// the files directly, which checks what was written and not just what a command answered.
class ParticipantBridgeTest : public PeopleBridgeTest {
 protected:
  void SetUp() override {
    auto gallery = open_gallery();
    // Ana's sample names no source note, while Bo's only sample comes from this meeting. Taking
    // cluster 1 away from Bo therefore leaves that voice with no sample at all.
    ana = *gallery.add_speaker("Ana", false, voiceprint(1), std::nullopt, 4000, std::nullopt);
    bo = *gallery.add_speaker("Bo", false, voiceprint(2), std::string(kMeetingId), 7000, std::nullopt);
    // A slot is the letter c and the cluster number. Each centroid equals the print of one voice:
    // c0 is Ana's, c1 is Bo's.
    ASSERT_TRUE(gallery.upsert_note_centroid(kMeetingId, "c0", voiceprint(1)));
    ASSERT_TRUE(gallery.upsert_note_centroid(kMeetingId, "c1", voiceprint(2)));

    // Bob and Bo_x contain the letters of Bo inside a longer word, and the My notes section has Bo
    // as a word of its own. A rename must leave all three alone.
    write_file(root() / kNoteRel,
               "---\nid: 01HF7YAT000000000000000001\ntitle: Weekly\nstarted_at: 2026-03-10T14:00:00Z\n"
               "transcript: ./2026-03-10T1400-weekly/transcript.json\nparticipants:\n- Speaker 1\n- Bo\n"
               "summary: 'Bo agreed; Bob and Bo_x did not.'\n---\n\n## Summary\n\nBo agreed; Bob and Bo_x "
               "did not.\n\n"
               "## My notes\n\nBo is mine.\n");
    // Segments carry numbered speakers that start at 1: Speaker 1 is cluster 0 and Speaker 2 is
    // cluster 1, even though the side file already labels cluster 1 as Bo.
    write_file(
        root() / kFolder / "transcript.json",
        R"({"model":"small","source_path":"/rec/audio.flac","source_sample_rate_hz":16000,"source_channels":1,)"
        R"("duration_ms":2000,"created_at":"2026-03-10T14:30:00Z","segments":[)"
        R"({"id":"seg-0","start_ms":0,"end_ms":1000,"text":"hi","speaker":"Speaker 1"},)"
        R"({"id":"seg-1","start_ms":1000,"end_ms":2000,"text":"yo","speaker":"Speaker 2"}]})");
    // The two participants stand for the two starting states: cluster 0 has a suggestion but no
    // speaker_id, cluster 1 is already matched to a voice automatically.
    voiceid::Participant first;
    first.cluster = 0;
    first.label = "Speaker 1";
    first.samples_ms = {{0, 5000}};
    first.total_speech_ms = first.reliable_speech_ms = 8000;
    // The 0.8 becomes the participant's own similarity once the suggestion is confirmed.
    first.suggestion = voiceid::Suggestion{ana, "Ana", 0.8F, 0.1F, false};
    voiceid::Participant second;
    second.cluster = 1;
    second.label = "Bo";
    second.speaker_id = bo;
    second.matched = true;
    second.similarity = 0.9F;
    second.total_speech_ms = second.reliable_speech_ms = 7000;
    second.attribution = "auto";
    ASSERT_TRUE(voiceid::write_speakers_sidecar(std::vector{first, second}, side_file()));
    write_file(contact_file("bo"),
               "---\nname: Bo\nvoice_id: " + std::to_string(bo) +
                   "\ncreated_at: 2026-01-01T00:00:00Z\nupdated_at: 2026-01-01T00:00:00Z\n---\n");
  }

  fs::path side_file() const { return root() / kFolder / "speakers.json"; }
  // A side file that is absent or cannot be read gives an empty list, so a test that indexes into
  // the result needs the file to exist.
  std::vector<voiceid::Participant> stored() const {
    auto read = voiceid::read_speakers_sidecar(side_file());
    return read && *read ? (*read)->participants : std::vector<voiceid::Participant>{};
  }
  // One entry for each segment in transcript order, empty where no name is set. A transcript that
  // fails to load gives an empty list, which cannot equal the two-entry lists the tests expect.
  std::vector<std::optional<std::string>> speaker_names() const {
    auto document = vault::TranscriptDocument::from_json(root() / kFolder / "transcript.json");
    std::vector<std::optional<std::string>> names;
    if (document) {
      for (const auto& segment : document->segments) names.push_back(segment.speaker_name);
    }
    return names;
  }

  std::int64_t ana = 0;
  std::int64_t bo = 0;
};

TEST_F(ParticipantBridgeTest, ConfirmingASuggestionNamesThePersonEverywhere) {
  start();
  const auto reply = ok("confirm_suggestion", {{"id", kMeetingId}, {"cluster", 0}});
  const auto& first = reply["participants"][0];
  std::vector<std::string> keys;
  // The reply keeps its keys in the order they were sent, so this comparison checks the order of
  // the fields as well as their names.
  for (const auto& [key, value] : first.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "cluster", "label", "speaker_id", "matched", "user_named", "samples_ms",
                      "total_speech_ms", "reliable_speech_ms", "similarity", "overlap_suspect", "suggestion",
                      "calendar_suggestion", "contact_slug", "attribution", "is_self"}));
  EXPECT_EQ(first["label"], "Ana");
  EXPECT_EQ(first["speaker_id"], ana);
  EXPECT_EQ(first["user_named"], true);
  EXPECT_EQ(first["attribution"], "confirmed");
  EXPECT_EQ(first["suggestion"], nullptr);
  // Compared as text, because the float 0.8F widened to a double would print as 0.800000011920929.
  EXPECT_EQ(first["similarity"].dump(), "0.8");
  EXPECT_EQ(stored()[0].label, "Ana");
  // Confirming one participant writes the names of both into the transcript, whose segments had
  // none before.
  EXPECT_EQ(speaker_names(), (std::vector<std::optional<std::string>>{"Ana", "Bo"}));
  const std::string note = read_file(root() / kNoteRel);
  EXPECT_NE(note.find("participant_attribution:\n  Ana: confirmed\n  Bo: auto\n"), std::string::npos) << note;
  EXPECT_EQ(ok("list_voice_samples", {{"speakerId", ana}}).size(), 2U);  // grown by this meeting
  // Ana had no contact file, so the command created one and linked it to the voice.
  EXPECT_EQ(ok("get_contact", {{"slug", "ana"}})["voice_id"], ana);
  // The suggestion is used up. With no voice suggestion left, the refusal speaks of the calendar
  // one.
  EXPECT_EQ(error("confirm_suggestion", {{"id", kMeetingId}, {"cluster", 0}}),
            "participant has no calendar suggestion");
}

TEST_F(ParticipantBridgeTest, NamingMovesTheVoiceAuditsAndPropagatesTheName) {
  start();
  // The extra braces make renames a list with one object. The spaces around the name must be
  // trimmed before it is used.
  const auto reply =
      ok("name_participants", {{"id", kMeetingId}, {"renames", {{{"cluster", 1}, {"name", " Cy Young "}}}}});
  const auto& second = reply["participants"][1];
  EXPECT_EQ(second["label"], "Cy Young");
  EXPECT_EQ(second["attribution"], "manual");
  const auto voices = ok("list_voices");
  ASSERT_EQ(voices.size(), 2U);  // Bo had only this meeting's sample and is gone
  const auto cy = second["speaker_id"].get<std::int64_t>();
  EXPECT_TRUE(std::ranges::any_of(
      voices, [&](const auto& v) { return v["id"] == cy && v["display_name"] == "Cy Young"; }));
  // Bo's contact outlives the voice and loses only its voice_id.
  EXPECT_FALSE(ok("get_contact", {{"slug", "bo"}}).contains("voice_id"));
  EXPECT_EQ(ok("get_contact", {{"slug", "cy-young"}})["voice_id"], cy);
  // The audit row keeps both the old label and how it had been assigned, so the correction can be
  // traced back.
  EXPECT_EQ(gallery_count("SELECT count(*) FROM attribution_overrides WHERE previous_label = 'Bo' AND "
                          "new_label = 'Cy Young' AND previous_attribution = 'auto' AND cluster = 1"),
            1);
  // Cluster 0 still has its numbered label, which is not written as a name, so its segment stays
  // without one.
  EXPECT_EQ(speaker_names(), (std::vector<std::optional<std::string>>{std::nullopt, "Cy Young"}));
  const std::string note = read_file(root() / kNoteRel);
  // The name is replaced as a whole word, and an underscore counts as part of a word. The rename
  // reaches the frontmatter as well as the body, and the summary comes back without its quotes.
  EXPECT_NE(note.find("summary: Cy Young agreed; Bob and Bo_x did not."), std::string::npos) << note;
  EXPECT_NE(note.find("## Summary\n\nCy Young agreed; Bob and Bo_x did not."), std::string::npos) << note;
  EXPECT_NE(note.find("Bo is mine."), std::string::npos) << note;

  // Re-identification leaves a named participant alone.
  const auto again = ok("reidentify_speakers", {{"id", kMeetingId}});
  EXPECT_EQ(again["participants"][1]["label"], "Cy Young");
  // The single form takes the cluster and name directly and answers with the same list of
  // participants as the plural one.
  EXPECT_EQ(ok("name_participant",
               {{"id", kMeetingId}, {"cluster", 0}, {"name", "Dee"}})["participants"][0]["label"],
            "Dee");
}

TEST_F(ParticipantBridgeTest, DiscardingTheOnlySourceOfAVoiceRemovesIt) {
  start();
  const auto reply = ok("discard_participant", {{"id", kMeetingId}, {"cluster", 1}});
  ASSERT_EQ(reply["participants"].size(), 1U);
  // The entry must be gone from the file and not just from the reply.
  EXPECT_EQ(stored().size(), 1U);
  EXPECT_EQ(ok("list_voices").size(), 1U);
  EXPECT_FALSE(ok("get_contact", {{"slug", "bo"}}).contains("voice_id"));
  // The fingerprint kept for the discarded cluster goes with it.
  EXPECT_EQ(gallery_count("SELECT count(*) FROM note_centroids WHERE slot = 'c1'"), 0);
}

TEST_F(ParticipantBridgeTest, MergedVoicesAndFoldedContactsStayNamed) {
  write_file(contact_file("ana"),
             "---\nname: Ana\nvoice_id: " + std::to_string(ana) +
                 "\ncreated_at: 2026-01-01T00:00:00Z\nupdated_at: 2026-01-01T00:00:00Z\n---\n");
  start();
  // Naming cluster 0 after a known voice links it to that voice; a second Ana would have another
  // id and fail the check after the merge.
  ok("name_participant", {{"id", kMeetingId}, {"cluster", 0}, {"name", "Ana"}});
  // Bo merges into Ana: the side file names Ana's live voice, Bo's contact is gone.
  EXPECT_EQ(ok("consolidate_voices", {{"primary", ana}, {"others", {bo}}}), nullptr);
  for (const auto& p : stored()) EXPECT_EQ(p.speaker_id, ana) << p.label;
  // Ana already has a contact, so Bo's is deleted and not relinked.
  EXPECT_FALSE(fs::exists(contact_file("bo")));
}

TEST_F(ParticipantBridgeTest, RefusesBadRequestsAndChangesNothing) {
  // Three more notes, each lacking something the commands need: this one has no transcript key,
  // the next has no speakers file, and the last points outside the vault.
  write_file(
      root() / "meetings/2026/03/2026-03-11T1400-plain.md",
      "---\nid: 01HF7YAT000000000000000002\ntitle: Plain\nstarted_at: 2026-03-11T14:00:00Z\n---\n\nBody.\n");
  write_file(root() / "meetings/2026/03/2026-03-12T1400-fresh.md",
             "---\nid: 01HF7YAT000000000000000003\ntitle: Fresh\nstarted_at: 2026-03-12T14:00:00Z\n"
             "transcript: ./fresh/transcript.json\n---\n\nBody.\n");
  // The note lies three folders below the vault root, so four steps up lead out of the vault.
  write_file(root() / "meetings/2026/03/2026-03-13T1400-escape.md",
             "---\nid: 01HF7YAT000000000000000004\ntitle: Escape\nstarted_at: 2026-03-13T14:00:00Z\n"
             "transcript: ../../../../outside/transcript.json\n---\n\nBody.\n");
  const std::string before = read_file(side_file());
  start();
  EXPECT_EQ(error("reidentify_speakers", {{"id", "01HF7YAT000000000000000002"}}), "note has no transcript");
  // An unknown id gets the same answer as a note that has no transcript.
  EXPECT_EQ(error("reidentify_speakers", {{"id", "01HF7YAT0000000000000000ZZ"}}), "note has no transcript");
  EXPECT_EQ(error("reidentify_speakers", {{"id", "01HF7YAT000000000000000004"}}), "note has no transcript");
  EXPECT_EQ(error("reidentify_speakers", {{"id", "01HF7YAT000000000000000003"}}),
            "no speakers identified for this recording");
  // Cluster 0 has a suggestion that could be confirmed, so the via value alone causes the refusal.
  EXPECT_EQ(error("confirm_suggestion", {{"id", kMeetingId}, {"cluster", 0}, {"via", "Manual"}}),
            "confirm_suggestion: unknown via value Manual");
  EXPECT_EQ(error("discard_participant", {{"id", kMeetingId}, {"cluster", 9}}),
            "no participant with cluster 9");
  EXPECT_EQ(error("name_participants", {{"id", kMeetingId}, {"renames", json::array()}}), "no renames given");
  EXPECT_EQ(error("name_participants", {{"id", kMeetingId}, {"renames", {{{"cluster", 0}, {"name", "  "}}}}}),
            "name cannot be empty");
  EXPECT_EQ(error("name_participants", {{"id", kMeetingId}, {"renames", {{{"cluster", 0}}}}}),
            "invalid args `renames` for command `name_participants`: missing field `name`");
  // The first rename is valid, but the unknown cluster 7 refuses the whole request: A must not be
  // applied, as the file comparison below shows.
  EXPECT_EQ(error("name_participants",
                  {{"id", kMeetingId},
                   {"renames", {{{"cluster", 0}, {"name", "A"}}, {{"cluster", 7}, {"name", "B"}}}}}),
            "no participant with cluster 7");
  EXPECT_EQ(error("name_participant", {{"id", kMeetingId}, {"cluster", 0}, {"name", " "}}),
            "name cannot be empty");
  EXPECT_EQ(read_file(side_file()), before);
  // Still just Ana and Bo: the refused names created no voices.
  EXPECT_EQ(ok("list_voices").size(), 2U);
}

// The note view's read of the side file: the contact of each matched voice is the one the vault
// holds now, whatever slug the file kept; the file itself is left as it was.
TEST_F(ParticipantBridgeTest, NoteSpeakersLinksMatchedVoicesToTheirContactsOfNow) {
  // The id alone must not earn a link to a contact, since this test never sets matched on cluster
  // 0.
  auto participants = stored();
  participants[0].speaker_id = ana;  // Ana's voice, but not the participant's attribution
  participants[1].contact_slug = "someone-else";
  ASSERT_TRUE(voiceid::write_speakers_sidecar(participants, side_file()));
  write_file(contact_file("ana"),
             "---\nname: Ana\nvoice_id: " + std::to_string(ana) +
                 "\ncreated_at: 2026-01-01T00:00:00Z\nupdated_at: 2026-01-01T00:00:00Z\n---\n");
  const auto before = read_file(side_file());
  start();

  const auto reply = ok("note_speakers", {{"id", kMeetingId}});
  ASSERT_EQ(reply["participants"].size(), 2U) << reply.dump();
  EXPECT_TRUE(reply["participants"][0]["contact_slug"].is_null());
  EXPECT_EQ(reply["participants"][1]["contact_slug"], "bo");
  EXPECT_EQ(read_file(side_file()), before);

  // An unknown note answers null here, where reidentify_speakers reports an error.
  EXPECT_TRUE(ok("note_speakers", {{"id", "01HF7YAT00000000000000000Z"}}).is_null());
  EXPECT_TRUE(ok("note_enrichment_state", {{"id", kMeetingId}}).is_null());
  // The file is broken while the program runs and after a good read, so the command must read it
  // from disk again. Only the start of the message is compared, as the rest is the parser's own
  // text.
  write_file(side_file(), "{\"participants\": [");
  EXPECT_TRUE(error("note_speakers", {{"id", kMeetingId}}).starts_with("voiceid: parse speakers sidecar: "));
}

}  // namespace
}  // namespace kelvanto::app::testing
