// The contact commands and the directory upkeep, through the bridge on a real vault and gallery.
#include "people_bridge_fixture.hpp"

namespace kelvanto::app::testing {
namespace {

using nlohmann::json;

class ContactBridgeTest : public PeopleBridgeTest {};

// The steps build on each other's files: the merge needs the first save, and the final count
// covers every contact made on the way.
TEST_F(ContactBridgeTest, SavesCreatesMergesAndReplaces) {
  write_meeting();
  start();
  // The name is trimmed before it is stored and before the slug is made from it.
  auto first = ok("save_contact", {{"input", {{"name", "  Ada Lovelace  "}, {"company", "Engines"}}}});
  EXPECT_EQ(first["slug"], "ada-lovelace");
  EXPECT_EQ(first["name"], "Ada Lovelace");
  ASSERT_TRUE(fs::exists(contact_file("ada-lovelace")));

  // The name lookup is case-sensitive, the slug is not.
  EXPECT_EQ(ok("save_contact", {{"input", {{"name", "ada lovelace"}}}})["slug"], "ada-lovelace-2");

  // The same name again merges: the stored company stays, aliases and notes are added.
  auto merged = ok("save_contact", {{"input",
                                     {{"name", "Ada Lovelace"},
                                      {"company", "Other"},
                                      {"aliases", {"Countess", " "}},
                                      {"notes", "Met at the salon."}}}});
  // Without a slug the contact is found by name and only gaps are filled: "Engines" stays against
  // "Other", while the blank alias is dropped.
  EXPECT_EQ(merged["slug"], "ada-lovelace");
  EXPECT_EQ(merged["company"], "Engines");
  EXPECT_EQ(merged["aliases"], json::array({"Countess"}));
  EXPECT_EQ(merged["notes"], "Met at the salon.");

  // Replace mode by slug: absent values clear, unknown header keys survive, no notes empties.
  write_file(contact_file("ada-lovelace"), read_file(contact_file("ada-lovelace")).replace(4, 0, "team: Math\n"));
  // Here the input is an array, its values taken by position: slug, then name. The blank third
  // value counts as absent.
  auto replaced = ok("save_contact", {{"input", json::array({"ada-lovelace", "Ada Lovelace", "   "})}});
  EXPECT_FALSE(replaced.contains("company"));
  EXPECT_FALSE(replaced.contains("aliases"));
  EXPECT_EQ(replaced["team"], "Math");
  EXPECT_EQ(replaced["notes"], "");
  // Unknown header keys come after the known ones, and the notes stay last.
  const std::vector<std::string> keys_before_notes{"slug", "name", "created_at", "updated_at", "team", "notes"};
  std::vector<std::string> keys;
  for (const auto& [key, value] : replaced.items()) keys.push_back(key);
  EXPECT_EQ(keys, keys_before_notes);

  // A given slug without a file creates there, whatever the name.
  EXPECT_EQ(ok("save_contact", {{"input", {{"slug", "ada-2026"}, {"name", "Ada Lovelace"}}}})["slug"], "ada-2026");

  // Non-ASCII-only names share "untitled".
  EXPECT_EQ(ok("save_contact", {{"input", {{"name", "Ωμέγα"}}}})["slug"], "untitled");
  EXPECT_EQ(ok("save_contact", {{"input", {{"name", "Ψυχή"}}}})["slug"], "untitled-2");

  // Participants "ada lovelace" match the full name in any case, "Bo" does not.
  const auto meetings = ok("contact_meetings", {{"slug", "ada-lovelace"}});
  ASSERT_EQ(meetings.size(), 1U);
  EXPECT_EQ(meetings[0]["id"], kMeetingId);
  // These are ada-lovelace, ada-lovelace-2, ada-2026, untitled and untitled-2; the merge and the
  // replacement added none.
  EXPECT_EQ(ok("list_contacts").size(), 5U);
}

TEST_F(ContactBridgeTest, RefusesBadInputAndTouchesNothing) {
  start();
  EXPECT_EQ(error("save_contact", {{"input", {{"name", "   "}}}}), "name cannot be empty");
  EXPECT_EQ(error("save_contact", {{"input", {{"company", "x"}}}}),
            "invalid args `input` for command `save_contact`: missing field `name`");
  // Leaving the notes out is allowed, but an explicit null is not.
  EXPECT_EQ(error("save_contact", {{"input", {{"name", "A"}, {"notes", nullptr}}}}),
            "invalid args `input` for command `save_contact`: invalid type: null, expected a string");
  EXPECT_NE(error("save_contact", {{"input", json::array({nullptr})}}), "");
  // The last slug is built with its length, because a plain literal would end at the zero byte and
  // give the valid slug "a". Each slug goes through all four commands, since each turns it into a
  // file name.
  for (const std::string& slug : std::vector<std::string>{"", ".", "..", "../escape", "a/b", std::string("a\0b", 3)}) {
    EXPECT_EQ(error("save_contact", {{"input", {{"slug", slug}, {"name", "Eve"}}}}).rfind("invalid contact slug", 0), 0U)
        << slug;
    EXPECT_EQ(error("get_contact", {{"slug", slug}}).rfind("invalid contact slug", 0), 0U) << slug;
    EXPECT_EQ(error("delete_contact", {{"slug", slug}}).rfind("invalid contact slug", 0), 0U) << slug;
    EXPECT_EQ(error("contact_meetings", {{"slug", slug}}).rfind("invalid contact slug", 0), 0U) << slug;
  }
  // Where "../escape" would have landed when joined to the contacts directory.
  EXPECT_FALSE(fs::exists(root() / "escape.md"));
  // Refused calls do not even create the directory.
  EXPECT_FALSE(fs::exists(root() / "contacts"));
  // A well-formed slug without a file is no error: the contact is null, its meetings are an empty
  // list, and deleting it succeeds.
  EXPECT_EQ(ok("get_contact", {{"slug", "nobody"}}), nullptr);
  EXPECT_EQ(ok("contact_meetings", {{"slug", "nobody"}}), json::array());
  EXPECT_EQ(ok("delete_contact", {{"slug", "nobody"}}), nullptr);
}

TEST_F(ContactBridgeTest, LinkedContactRenamesItsVoiceAndReportsItsClip) {
  std::int64_t ada = 0;
  {
    // The inner scope closes the gallery before the program starts and opens it itself.
    auto gallery = open_gallery();
    ada = *gallery.add_speaker("Ada", false, voiceprint(1), std::nullopt, 4000, wav_clip("ada"));
  }
  start();
  // No slug is given, so this creates a contact; its link to the voice carries the new name over
  // to the gallery.
  auto saved = ok("save_contact", {{"input", {{"name", "Ada King"}, {"voice_id", ada}}}});
  EXPECT_EQ(saved["voice_id"], ada);
  EXPECT_EQ(ok("list_voices")[0]["display_name"], "Ada King");
  const auto listed = ok("list_contacts");
  ASSERT_EQ(listed.size(), 1U);
  EXPECT_EQ(listed[0]["has_voice_sample"], true);
  // The flag is added to the listed contact after its own fields.
  std::vector<std::string> keys;
  for (const auto& [key, value] : listed[0].items()) keys.push_back(key);
  EXPECT_EQ(keys.back(), "has_voice_sample");
}

TEST_F(ContactBridgeTest, BackfillGivesEveryVoiceOneContactAndRemembersTheGallery) {
  {
    auto gallery = open_gallery();
    (void)gallery.add_speaker("Me", true, voiceprint(1), std::nullopt, 4000, std::nullopt);
    (void)gallery.add_speaker("Bo", false, voiceprint(2), std::nullopt, 4000, std::nullopt);
    (void)gallery.add_speaker("Cy", false, voiceprint(3), std::nullopt, 4000, std::nullopt);
  }
  // Bo has a contact without a voice (linked, not duplicated); Cy's name belongs to a contact
  // linked to another voice (no second contact).
  write_file(contact_file("bo"), "---\nname: Bo\ncreated_at: 2026-01-01T00:00:00Z\nupdated_at: 2026-01-01T00:00:00Z\n"
                                 "team: Ops\n---\nBo's notes\n");
  write_file(contact_file("cy"), "---\nname: Cy\nvoice_id: 99\ncreated_at: 2026-01-01T00:00:00Z\n"
                                 "updated_at: 2026-01-01T00:00:00Z\n---\n");
  start();
  // Three is not the number of files made: me.md is new, bo.md is linked in place, and no second
  // file appears for Cy.
  EXPECT_EQ(ok("backfill_contacts"), 3);
  // Voice 3 still has no contact of its own, as cy.md names voice 99, so a full pass would count
  // it again. The 0 shows that an unchanged gallery is not gone through twice.
  EXPECT_EQ(ok("backfill_contacts"), 0);
  const auto bo = ok("get_contact", {{"slug", "bo"}});
  // Bo was the second speaker added, hence 2; the link leaves the unknown `team` key and the notes
  // as they were.
  EXPECT_EQ(bo["voice_id"], 2);
  EXPECT_EQ(bo["team"], "Ops");
  EXPECT_EQ(bo["notes"], "Bo's notes\n");
  EXPECT_EQ(ok("get_contact", {{"slug", "me"}})["voice_id"], 1);
  EXPECT_FALSE(fs::exists(contact_file("cy-2")));

  // A deleted contact comes back for its voice on the next backfill.
  EXPECT_EQ(ok("delete_contact", {{"slug", "me"}}), nullptr);
  // Now voices 1 and 3 are without a linked contact while Bo's voice 2 has one, which makes two.
  // Deleting a contact thus causes a full pass again.
  EXPECT_EQ(ok("backfill_contacts"), 2);
  EXPECT_EQ(ok("get_contact", {{"slug", "me"}})["voice_id"], 1);
}

TEST_F(ContactBridgeTest, StartUpAndDedupeFoldSameNamesIntoTheFirstCreated) {
  write_file(contact_file("ann"),
             "---\nname: Ann\ncompany: A\ncreated_at: 2026-02-01T00:00:00Z\n"
             "updated_at: 2026-02-01T00:00:00Z\n---\n");
  // Names are compared trimmed but with their case, so ' Ann ' equals "Ann" while "ann" below is
  // somebody else. This file was created a month before the first, so it survives in spite of its
  // slug.
  write_file(contact_file("ann-2"),
             "---\nname: ' Ann '\nvoice_id: 4\ncreated_at: 2026-01-01T00:00:00Z\n"
             "updated_at: 2026-01-01T00:00:00Z\n---\n");
  write_file(contact_file("ann-3"),
             "---\nname: ann\ncreated_at: 2026-01-01T00:00:00Z\n"
             "updated_at: 2026-01-01T00:00:00Z\n---\n");
  start();
  constexpr std::string_view swept = "contacts dedupe: collapsed 1 exact-name duplicate(s)";
  // The bridge can answer before the start-up sweep is done, so the log is polled for its line,
  // for at most 500 × 20 ms = 10 seconds.
  for (int i = 0; i < 500 && program->error_output().find(swept) == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_NE(program->error_output().find(swept), std::string::npos) << program->error_output();
  EXPECT_FALSE(fs::exists(contact_file("ann")));
  const auto survivor = ok("get_contact", {{"slug", "ann-2"}});
  // The survivor takes the company it lacked from the deleted file and keeps its own voice.
  EXPECT_EQ(survivor["company"], "A");
  EXPECT_EQ(survivor["voice_id"], 4);
  EXPECT_TRUE(fs::exists(contact_file("ann-3")));
  // The sweep has left nothing to fold, and the lower-case "ann" does not count.
  EXPECT_EQ(ok("dedupe_contacts"), 0);

  // Written while the program runs: the command must read the directory afresh, not rely on what
  // it saw at start-up.
  write_file(contact_file("bo"),
             "---\nname: Bo\ncreated_at: 2026-01-01T00:00:00Z\n"
             "updated_at: 2026-01-01T00:00:00Z\n---\n");
  write_file(contact_file("bo-2"),
             "---\nname: Bo\ncreated_at: 2026-01-02T00:00:00Z\n"
             "updated_at: 2026-01-02T00:00:00Z\n---\n");
  EXPECT_EQ(ok("dedupe_contacts"), 1);
  // bo-2 was created a day later, so here it is the plain slug that stays.
  EXPECT_FALSE(fs::exists(contact_file("bo-2")));
}

}  // namespace
}  // namespace kelvanto::app::testing
