// The note list as the bridge sends it, byte for byte against the reply of the summaries read back
// from the same index (the list's first form), on notes with awkward headers and on rows the index
// holds in forms its writer no longer makes.
#include "kelvanto/vault/index_db_statement.hpp"
#include "kelvanto/vault/note_summary.hpp"
#include "kelvanto/vault/vault.hpp"
#include "note_bridge_fixture.hpp"

namespace kelvanto::app::testing {
namespace {

class ListingReplyTest : public NoteBridgeTest {
 protected:
  ListingReplyTest() {
    std::string tags;
    for (int i = 0; i < 60; ++i) tags += (i ? ", t" : "t") + std::to_string(i);
    write_file(
        root() / "meetings/2026/03/2026-03-20T0930-reunion.md",
        "---\nid: 01HF7YAT000000000000000010\ntitle: \"R\u00e9union \u2014 \u4f1a\u8b70 \U0001F389 \\\"q\\\" "
        "\\\\ x\"\nstarted_at: 2026-03-20T09:30:00.250Z\nparticipants:\n- Dana \u00d8ster\n- \u674e\u96f7\n"
        "tags: [" +
            tags +
            "]\nparticipant_attribution:\n  S2: \u674e\u96f7\n  S1: Dana \u00d8ster\nspeaker_count: 2\n"
            "---\n\n## Summary\n\nZusammenfassung \u00fcber M\u00fcller. Zweiter Satz.\n\n## Transcript\n\n"
            "> [00:00:01] Dana \u00d8ster: Hallo\n");
    write_file(root() / "meetings/2026/03/2026-03-21T0800-bare.md",
               "---\nid: 01HF7YAT000000000000000011\ntitle: Bare\nstarted_at: 2026-03-21T08:00:00Z\n---\n");
  }

  // The reply the list's first form gave: the summaries of the rows read back, parsed and written
  // again inside the bridge's {"ok": …}.
  std::string old_reply() {
    auto vault = vault::Vault::open(root(), dir.path() / "data" / "ing.kelvanto.app");
    if (!vault) return "cannot open: " + vault.error().message();
    auto rows = (*vault)->lock_index()->list_notes();
    if (!rows) return rows.error().message();
    const auto text = vault::note_summaries_to_json(
        std::expected<std::vector<vault::NoteRow>, std::string>(std::move(*rows)));
    const auto value = nlohmann::ordered_json{{"ok", nlohmann::ordered_json::parse(*text)}};
    return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  }

  std::string listed() {
    auto http = program->client();
    const auto response = http.Post("/invoke/list_notes", {{"Authorization", "Bearer " + program->token()}},
                                    "{}", "application/json");
    if (!response || response->status != 200) return "no answer";
    EXPECT_EQ(response->get_header_value("Content-Type"), "application/json; charset=utf-8");
    return response->body;
  }

  void update_rows(const std::string& sql) {
    auto vault = vault::Vault::open(root(), dir.path() / "data" / "ing.kelvanto.app");
    ASSERT_TRUE(vault) << vault.error().message();
    auto run = vault::execute((*vault)->lock_index()->db(), sql);
    ASSERT_TRUE(run) << run.error().message();
  }
};

TEST_F(ListingReplyTest, IsByteForByteTheReplyOfTheRowsReadBack) {
  const std::string awkward = listed();
  EXPECT_EQ(ok("list_notes").size(), 6U);
  EXPECT_EQ(awkward, old_reply());

  // Rows of an older index without the later columns, list columns that are not lists of strings
  // or not in the written form, attribution with repeated and unordered keys, another offset and
  // control characters. The file stamps stay, so no rescan rewrites these rows.
  update_rows(std::string("UPDATE notes SET summary_line = NULL, participants_json = NULL, tags_json = NULL, "
                          "speaker_count = NULL, participants_attribution_json = NULL WHERE id = '") +
              kWeeklyId +
              "';"
              "UPDATE notes SET participants_json = 'not json', tags_json = '[\"a\", 1]', "
              "participants_attribution_json = '{\"S2\":\"Bo\",\"S1\":\"Ana\",\"S1\":\"Cy\"}' WHERE id = '" +
              kStandupId +
              "';"
              "UPDATE notes SET started_at = '2026-03-01T11:00:00.5+02:00', tags_json = "
              "'[\"\\u00e9t\\u00e9\",\"a\\/b\"]', "
              "title = 'Tab' || char(9) || char(1) || '\\' WHERE id = '" +
              kEscapeId + "';");
  const std::string odd = listed();
  EXPECT_NE(odd, awkward);
  EXPECT_EQ(odd, old_reply());
}

}  // namespace
}  // namespace kelvanto::app::testing
