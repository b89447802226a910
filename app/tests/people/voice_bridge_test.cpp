// The voice commands: management, samples, consent, consolidation, live correction, quality.
#include <cstdio>

#include "kelvanto/voiceid/cohort.hpp"
#include "people_bridge_fixture.hpp"

namespace kelvanto::app::testing {
namespace {

using nlohmann::json;

// Adds nothing to the fixture; it gives these tests a suite name of their own.
class VoiceBridgeTest : public PeopleBridgeTest {};

// Gathers six bits per character and emits a byte once eight are there. For Uk the values 20 and
// 36 give 010100 100100: the first eight bits are 0x52, the letter R, and four bits wait for the
// next character. The input may hold only alphabet characters and padding.
std::string decode_base64(const std::string& text) {
  static const std::string kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::uint32_t bits = 0;
  int count = 0;
  for (const char c : text) {
    if (c == '=') break;
    // Bits already emitted are pushed up and out of the 32-bit word. At most 12 bits are pending
    // at a time, so none that are still needed get lost.
    bits = (bits << 6) | static_cast<std::uint32_t>(kAlphabet.find(c));
    count += 6;
    if (count >= 8) {
      count -= 8;
      out += static_cast<char>((bits >> count) & 0xFF);
    }
  }
  return out;
}

// Searches the raw bytes, so it also finds data that SQLite has deleted but not yet overwritten.
bool file_contains(const fs::path& path, const std::string& needle) {
  return read_file(path).find(needle) != std::string::npos;
}

TEST_F(VoiceBridgeTest, ManagesVoicesAndKeepsContactsInStep) {
  std::int64_t bo = 0;
  std::int64_t me = 0;
  {
    // The inner scope ends the gallery object before the program starts on the same database; only
    // the ids are carried out.
    auto gallery = open_gallery();
    bo = *gallery.add_speaker("Bo", false, voiceprint(2), std::nullopt, 4000, std::nullopt);
    me = *gallery.add_speaker("Zed", true, voiceprint(1), std::nullopt, 4000, std::nullopt);
  }
  write_file(contact_file("bo"), "---\nname: Bo\nvoice_id: " + std::to_string(bo) +
                                     "\ncreated_at: 2026-01-01T00:00:00Z\nupdated_at: 2026-01-01T00:00:00Z\n---\nNotes\n");
  start();
  const auto voices = ok("list_voices");
  ASSERT_EQ(voices.size(), 2U);
  EXPECT_EQ(voices[0]["id"], me);  // the owner first whatever the name
  std::vector<std::string> keys;
  for (const auto& [key, value] : voices[0].items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "display_name", "is_self", "created_at", "updated_at", "sample_count"}));

  EXPECT_EQ(ok("rename_voice", {{"speakerId", bo}, {"name", "  Bo Diddley "}}), nullptr);
  // Renaming the voice also renames the linked contact, with the spaces trimmed. The slug stays
  // bo, and the notes are kept.
  const auto contact = ok("get_contact", {{"slug", "bo"}});
  EXPECT_EQ(contact["name"], "Bo Diddley");
  EXPECT_EQ(contact["notes"], "Notes\n");
  EXPECT_EQ(error("rename_voice", {{"speakerId", bo}, {"name", "  "}}), "name cannot be empty");
  EXPECT_EQ(error("rename_voice", {{"speakerId", 777}, {"name", "X"}}), "voiceid: no speaker with id 777");
  // A value of the wrong type is refused as a bad argument, and the message uses the argument's
  // spelling in the request.
  EXPECT_EQ(error("rename_voice", {{"speakerId", 1.5}, {"name", "X"}}),
            "invalid args `speakerId` for command `rename_voice`: invalid type: floating point `1.5`, expected i64");

  EXPECT_EQ(ok("mark_voice_self", {{"speakerId", bo}}), nullptr);
  EXPECT_EQ(ok("list_voices")[0]["id"], bo);

  EXPECT_EQ(ok("forget_voice", {{"speakerId", bo}}), nullptr);
  // Forgetting a voice unlinks its contact but does not delete it.
  EXPECT_FALSE(ok("get_contact", {{"slug", "bo"}}).contains("voice_id"));
  EXPECT_EQ(ok("list_voices").size(), 1U);
  // The forgotten voice's consent event stays in the ledger.
  const auto events = ok("list_consent_events");
  EXPECT_TRUE(std::ranges::any_of(events, [&](const auto& event) { return event["speaker_id"] == bo; }));
}

TEST_F(VoiceBridgeTest, WipeLeavesNoSampleBytesAndUnlinksEveryContact) {
  const std::string marker = "SAMPLE-BYTES-THAT-MUST-GO";
  {
    auto gallery = open_gallery();
    // Twenty copies of the marker go in, and a single one left anywhere in the files fails the
    // test.
    for (int i = 0; i < 20; ++i)
      (void)gallery.add_speaker("Ann", false, voiceprint(3), std::nullopt, 4000, wav_clip(marker));
  }
  // The voice_id is not taken from the gallery, so the wipe has to clear the link without matching
  // it to a seeded voice.
  write_file(contact_file("ann"), "---\nname: Ann\nvoice_id: 12345\ncreated_at: 2026-01-01T00:00:00Z\n"
                                  "updated_at: 2026-01-01T00:00:00Z\n---\n");
  start();
  // Shows first that the marker can be found at all, either in the database or still in its
  // write-ahead log. Without this, its absence after the wipe would prove nothing.
  ASSERT_TRUE(file_contains(gallery_path(), marker) || file_contains(fs::path(gallery_path().string() + "-wal"), marker));
  EXPECT_EQ(ok("wipe_all_voice_data"), nullptr);
  EXPECT_EQ(ok("list_voices"), json::array());
  // The wipe empties the consent ledger too, whereas forget_voice leaves its events there.
  EXPECT_EQ(ok("list_consent_events"), json::array());
  // Deleted rows can leave their bytes in free pages or in the log, so both files are searched and
  // not just queried.
  EXPECT_FALSE(file_contains(gallery_path(), marker));
  EXPECT_FALSE(file_contains(fs::path(gallery_path().string() + "-wal"), marker));
  EXPECT_FALSE(ok("get_contact", {{"slug", "ann"}}).contains("voice_id"));
}

TEST_F(VoiceBridgeTest, SamplesListPlayAndDeleteTheirVoiceLast) {
  std::int64_t ann = 0;
  {
    auto gallery = open_gallery();
    // The two samples differ on purpose: the first has a clip and no source note, the second a
    // source note and no clip.
    ann = *gallery.add_speaker("Ann", false, voiceprint(3), std::nullopt, 4000, wav_clip("first"));
    (void)gallery.add_embedding(ann, voiceprint(4), std::string(kMeetingId), 5000, std::nullopt);
  }
  write_file(contact_file("ann"), "---\nname: Ann\nvoice_id: " + std::to_string(ann) +
                                      "\ncreated_at: 2026-01-01T00:00:00Z\nupdated_at: 2026-01-01T00:00:00Z\n---\nBody\n");
  start();
  const auto samples = ok("list_voice_samples", {{"speakerId", ann}});
  ASSERT_EQ(samples.size(), 2U);
  // The newest sample comes first, here the one with the larger id.
  EXPECT_GT(samples[0]["id"].get<std::int64_t>(), samples[1]["id"].get<std::int64_t>());
  EXPECT_EQ(samples[0]["source_note_id"], kMeetingId);
  EXPECT_EQ(samples[0]["has_clip"], false);
  const auto newest = samples[0]["id"].get<std::int64_t>();
  const auto oldest = samples[1]["id"].get<std::int64_t>();

  const auto clip = ok("voice_sample_clip", {{"sampleId", oldest}}).get<std::string>();
  const std::string prefix = "data:audio/wav;base64,";
  // With position 0, rfind can match only at the start, so this tests for a prefix.
  ASSERT_EQ(clip.rfind(prefix, 0), 0U);
  EXPECT_EQ(decode_base64(clip.substr(prefix.size())), "RIFFfirst");
  // RIFFfirst has 9 bytes, so (9 + 2) / 3 is 3 in whole numbers and the text has 12 characters,
  // with no padding.
  EXPECT_EQ(clip.size(), prefix.size() + 4 * ((9 + 2) / 3));
  // A sample without a clip and an unknown sample both answer null, so a caller cannot tell them
  // apart.
  EXPECT_EQ(ok("voice_sample_clip", {{"sampleId", newest}}), nullptr);
  EXPECT_EQ(ok("voice_sample_clip", {{"sampleId", 9999}}), nullptr);

  // Deleting a sample that does not exist is no error.
  EXPECT_EQ(ok("delete_voice_sample", {{"sampleId", 9999}}), nullptr);
  EXPECT_EQ(ok("delete_voice_sample", {{"sampleId", newest}}), nullptr);
  // One sample is left, so the voice and its link stay.
  EXPECT_EQ(ok("get_contact", {{"slug", "ann"}})["voice_id"], ann);
  EXPECT_EQ(ok("delete_voice_sample", {{"sampleId", oldest}}), nullptr);
  // With its last sample the voice itself goes. The contact is unlinked but keeps its notes.
  EXPECT_EQ(ok("list_voices"), json::array());
  const auto contact = ok("get_contact", {{"slug", "ann"}});
  EXPECT_FALSE(contact.contains("voice_id"));
  EXPECT_EQ(contact["notes"], "Body\n");
}

TEST_F(VoiceBridgeTest, ExportsTheConsentLedgerWhereTheUserChooses) {
  {
    auto gallery = open_gallery();
    (void)gallery.add_speaker("Ann", false, voiceprint(3), std::nullopt, 4000, std::nullopt);
  }
  const auto target = dir.path() / "ledger.json";
  // The target already exists, and the export must replace all of it: any leftover text would
  // break the JSON parse below.
  write_file(target, "old contents that are much longer than the new ones would ever be, surely......");
  // The variable answers the save dialog with this path, so no window is needed. What the dialog
  // would have shown is read from the program's error output.
  start({{"KELVANTO_TEST_SAVE_DIALOG", target.string()}});
  const auto events = ok("list_consent_events");
  ASSERT_EQ(events.size(), 1U);
  std::vector<std::string> keys;
  for (const auto& [key, value] : events[0].items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "speaker_id", "display_name", "basis", "is_self", "source_note_id",
                                            "duration_ms", "created_at"}));
  EXPECT_EQ(ok("export_consent_ledger", {{"format", "json"}}), target.string());
  // Parsing both sides ignores key order and spacing, so the indentation gets its own check on the
  // next line.
  EXPECT_EQ(json::parse(read_file(target)), json::parse(events.dump()));
  EXPECT_NE(read_file(target).find("\n  {\n    \"id\": "), std::string::npos);
  EXPECT_NE(program->error_output().find("save dialog: title \"Export voice data & consent\", name "
                                         "\"voice-data-and-consent.json\", filters JSON (json)"),
            std::string::npos);
  // The format is matched by case: JSON in capitals is not json, and the export falls back to
  // Markdown.
  EXPECT_EQ(ok("export_consent_ledger", {{"format", "JSON"}}), target.string());
  EXPECT_NE(program->error_output().find("\"voice-data-and-consent.md\", filters Markdown (md)"), std::string::npos);
  EXPECT_NE(read_file(target).find("Ann"), std::string::npos);
}

TEST_F(VoiceBridgeTest, CancelledExportWritesNothing) {
  start();
  // With no path given for the save dialog, the export counts as cancelled and answers null, not
  // an error.
  EXPECT_EQ(ok("export_consent_ledger"), nullptr);
  EXPECT_EQ(ok("list_consent_events"), json::array());
}

TEST_F(VoiceBridgeTest, ConsolidationProposesDismissesAndMergesWithContacts) {
  std::int64_t a = 0, b = 0, c = 0;
  {
    auto gallery = open_gallery();
    // All three voices share the print of seed 7, so each of the three pairs is proposed. Ann gets
    // a second sample below, which makes her the primary of both pairs she is in.
    a = *gallery.add_speaker("Ann", false, voiceprint(7), std::nullopt, 4000, std::nullopt);
    (void)gallery.add_embedding(a, voiceprint(7), std::nullopt, 4000, std::nullopt);
    b = *gallery.add_speaker("Annie", false, voiceprint(7), std::nullopt, 4000, std::nullopt);
    c = *gallery.add_speaker("A. N.", false, voiceprint(7), std::nullopt, 4000, std::nullopt);
  }
  write_file(contact_file("annie"), "---\nname: Annie\nvoice_id: " + std::to_string(b) +
                                        "\ncreated_at: 2026-01-01T00:00:00Z\nupdated_at: 2026-01-01T00:00:00Z\n---\n");
  write_file(contact_file("a-n"), "---\nname: A. N.\nvoice_id: " + std::to_string(c) +
                                      "\ncreated_at: 2026-01-01T00:00:00Z\nupdated_at: 2026-01-01T00:00:00Z\n---\n");
  start();
  const auto proposals = ok("find_voice_consolidations");
  ASSERT_EQ(proposals.size(), 3U) << proposals.dump();
  EXPECT_EQ(proposals[0]["primary"], a);  // more samples
  std::vector<std::string> keys;
  for (const auto& [key, value] : proposals[0].items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"speaker_ids", "primary", "display_names", "similarity"}));
  // Asking again changes nothing, and the order of the proposals stays the same.
  EXPECT_EQ(ok("find_voice_consolidations"), proposals);

  // The pair is given in the reverse of the order the voices were added, so a dismissal must hold
  // both ways round. The two pairs with Ann remain.
  EXPECT_EQ(ok("dismiss_voice_consolidation", {{"speakerA", c}, {"speakerB", b}}), nullptr);
  const auto remaining = ok("find_voice_consolidations");
  EXPECT_EQ(remaining.size(), 2U);
  for (const auto& proposal : remaining) EXPECT_EQ(proposal["primary"], a);

  // The primary has no contact: the first other's is relinked, the second's deleted.
  EXPECT_EQ(ok("consolidate_voices", {{"primary", a}, {"others", {b, c, a}}}), nullptr);
  EXPECT_EQ(ok("get_contact", {{"slug", "annie"}})["voice_id"], a);
  EXPECT_FALSE(fs::exists(contact_file("a-n")));
  const auto voices = ok("list_voices");
  ASSERT_EQ(voices.size(), 1U);
  // Two samples of Ann and one each of the others make 4. The primary was also listed among the
  // others and must be neither merged twice nor lost.
  EXPECT_EQ(voices[0]["sample_count"], 4);
  EXPECT_EQ(ok("find_voice_consolidations"), json::array());
  EXPECT_EQ(error("consolidate_voices", {{"primary", a}, {"others", {1.5}}}),
            "invalid args `others` for command `consolidate_voices`: invalid type: floating point `1.5`, expected i64");
}

TEST_F(VoiceBridgeTest, LiveCorrectionChecksItsArguments) {
  start();
  EXPECT_EQ(error("correct_live_speaker", {{"speaker", 0}, {"name", "  "}}), "speaker name must not be empty");
  // No live session is running, yet a valid correction succeeds with null. A null personId is
  // accepted too.
  EXPECT_EQ(ok("correct_live_speaker", {{"speaker", 1}, {"name", " Ann "}, {"personId", nullptr}}), nullptr);
  // The two calls test both ends of the range: -1 lies below it, and 4294967296 is one above the
  // largest 32-bit value.
  EXPECT_NE(error("correct_live_speaker", {{"speaker", -1}, {"name", "Ann"}}).find("expected u32"), std::string::npos);
  EXPECT_NE(error("correct_live_speaker", {{"speaker", 4294967296}, {"name", "Ann"}}).find("expected u32"),
            std::string::npos);
}

// The cohort's mean plus a random direction: what is left after centring is that direction.
std::vector<float> centred_print(unsigned seed) {
  // Loaded on the first call and shared by later ones. Its mean must have as many values as a
  // print, because the loop reads both at the same index.
  static const auto cohort = voiceid::load_cohort();
  auto print = voiceprint(seed);
  // Taking the mean away again leaves ten times the unit print. Equal seeds then point the same
  // way, and different seeds are almost unrelated.
  for (std::size_t i = 0; i < print.size(); ++i) print[i] = cohort->mean[i] + 10.0F * print[i];
  return print;
}

TEST_F(VoiceBridgeTest, QualityReportFlagsThinAndIncoherentVoices) {
  std::int64_t thin = 0, solid = 0, incoherent = 0;
  {
    auto gallery = open_gallery();
    // Thin has three samples of one print that agree fully but last only 2500 ms each, so none of
    // them counts as an exemplar.
    thin = *gallery.add_speaker("Thin", false, centred_print(1), std::nullopt, 2500, wav_clip("x"));
    (void)gallery.add_embedding(thin, centred_print(1), std::nullopt, 2500, std::nullopt);
    (void)gallery.add_embedding(thin, centred_print(1), std::nullopt, 2500, std::nullopt);
    // Solid has three equal prints of 4000 ms, which is enough, so this voice must not appear in
    // the report.
    solid = *gallery.add_speaker("Solid", false, centred_print(2), std::nullopt, 4000, std::nullopt);
    (void)gallery.add_embedding(solid, centred_print(2), std::nullopt, 4000, std::nullopt);
    (void)gallery.add_embedding(solid, centred_print(2), std::nullopt, 4000, std::nullopt);
    // Mixed has samples as long as Solid's, but from three unrelated directions, so their likeness
    // to each other falls below the floor.
    incoherent = *gallery.add_speaker("Mixed", false, centred_print(3), std::nullopt, 4000, std::nullopt);
    (void)gallery.add_embedding(incoherent, centred_print(4), std::nullopt, 4000, std::nullopt);
    (void)gallery.add_embedding(incoherent, centred_print(5), std::nullopt, 4000, std::nullopt);
  }
  start();
  const auto report = ok("list_low_confidence_voices");
  ASSERT_EQ(report.size(), 2U) << report.dump();
  // Each entry is a pair: the voice at index 0 and its quality at index 1.
  EXPECT_EQ(report[0][0]["id"], incoherent);  // "Mixed" sorts before "Thin"
  EXPECT_EQ(report[0][1]["reasons"][0]["kind"], "incoherent_exemplars");
  // Compared as text, since the float 0.15F widened to a double would print extra digits.
  EXPECT_EQ(report[0][1]["reasons"][0]["floor"].dump(), "0.15");
  const auto& quality = report[1][1];
  EXPECT_EQ(report[1][0]["id"], thin);
  // Coherence is null because there is no exemplar to compare, and one sample is backed by a clip
  // because only the first was added with one.
  EXPECT_EQ(quality.dump(),
            R"({"sample_count":3,"exemplar_count":0,"thin_count":3,"aggregate_exemplar_ms":0,"coherence":null,)"
            R"("clip_backed_count":1,"low_confidence":true,"reasons":[{"kind":"too_few_exemplars","have":0,"want":3}]})");
}

TEST_F(VoiceBridgeTest, WithoutAGalleryVoiceCommandsSaySo) {
  // A file where the gallery's folder should be: the gallery cannot open.
  write_file(app_data() / "voiceid", "not a folder");
  // The program must still start and answer the bridge without a gallery.
  start();
  for (const auto& [command, args] : std::vector<std::pair<std::string, json>>{
           {"list_voices", json::object()},
           {"rename_voice", {{"speakerId", 1}, {"name", "A"}}},
           {"forget_voice", {{"speakerId", 1}}},
           {"wipe_all_voice_data", json::object()},
           {"list_voice_samples", {{"speakerId", 1}}},
           {"delete_voice_sample", {{"sampleId", 1}}},
           {"list_consent_events", json::object()},
           {"find_voice_consolidations", json::object()},
           {"backfill_contacts", json::object()},
           {"list_low_confidence_voices", json::object()}}) {
    // The arguments are well formed, so the answer is about the gallery and not about a bad
    // argument.
    EXPECT_EQ(error(command, args), "voice gallery unavailable") << command;
  }
  // Listing contacts still works, as it does not need the gallery.
  EXPECT_EQ(ok("list_contacts"), json::array());
}

}  // namespace
}  // namespace kelvanto::app::testing
