// The note list written straight from the index rows must be the text the summaries of the rows
// read back give, for rows of every shape the index may hold: columns an older schema left NULL,
// list and attribution columns not in their written form, odd times and awkward text.

#include <gtest/gtest.h>

#include "index_test_support.hpp"
#include "kelvanto/base/json.hpp"
#include "kelvanto/vault/index_db_statement.hpp"
#include "kelvanto/vault/note_summary.hpp"

namespace kelvanto::vault {
namespace {

using testing::TempVault;

// `title` and `values` are SQL: the title, then started_at, duration, audio, transcript, summary,
// participants, tags, speaker count and attribution; the processing status is `status`.
void insert(Vault& vault, int n, const std::string& title, const std::string& values,
            const std::string& status = "NULL") {
  LockedIndex index = vault.lock_index();
  const std::string sql =
      "INSERT INTO notes(id, rel_path, title, content_hash, last_indexed_at, started_at, duration_seconds, "
      "audio_rel, transcript_rel, summary_line, participants_json, tags_json, speaker_count, "
      "participants_attribution_json, processing_status) VALUES ('01JROW" +
      std::to_string(100 + n) + "', 'meetings/n" + std::to_string(n) + ".md', " + title + ", 'h', 'now', " +
      values + ", " + status + ")";
  auto run = execute(index->db(), sql);
  ASSERT_TRUE(run) << run.error().message() << " in " << sql;
}

std::expected<std::string, std::string> old_listing(Vault& vault) {
  auto rows = vault.lock_index()->list_notes();
  if (!rows) return std::unexpected(rows.error().message());
  return note_summaries_to_json(std::expected<std::vector<NoteRow>, std::string>(std::move(*rows)));
}

std::expected<std::string, std::string> new_listing(Vault& vault, const std::string& before = "") {
  std::string out = before;
  auto written = vault.lock_index()->append_note_summaries(out);
  if (!written) {
    EXPECT_EQ(out, before) << "a failed listing leaves what was there";
    return std::unexpected(written.error().message());
  }
  EXPECT_TRUE(out.starts_with(before));
  return out.substr(before.size());
}

TEST(ListingText, IsTheSummariesOfTheRowsReadBack) {
  TempVault vault;
  EXPECT_EQ(new_listing(vault.vault(), "{\"ok\":"), "[]");

  std::string many_tags = "'[";
  for (int i = 0; i < 300; ++i) many_tags += (i ? ",\"t" : "\"t") + std::to_string(i) + "\"";
  many_tags += "]'";
  const std::vector<std::pair<std::string, std::string>> rows = {
      // Everything set, in the writer's forms.
      {"'Weekly'",
       R"('2026-03-10T14:00:00+00:00', 1800, './w/audio.flac', './w/transcript.json', 'Budget.', '["Ana","Bo"]', '["work"]', 2, '{"S1":"Ana","S2":"Bo"}')"},
      // What an older index holds: the later columns NULL.
      {"'Old'", "'2026-03-09T08:00:00+00:00', NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL"},
      // Unicode, quotes, backslashes and control characters in text and lists.
      {"'Réunion — 会議 🎉 \"q\" \\ ' || char(9) || char(1) || char(127) || char(8232)",
       R"('2026-03-08T08:00:00+00:00', 0, NULL, './t.json', 'Ünïcode ' || char(10) || 'line', '["Dana Øster","a\"b","c\\d","\n\t","\u001f"]', '[]', 0, NULL)"},
      {"'Many tags'",
       "'2026-03-07T08:00:00+00:00', -5, NULL, NULL, NULL, '[]', " + many_tags + ", NULL, NULL"},
      // Lists that do not read as lists of strings, and lists not in the written form.
      {"'Odd lists'",
       R"('2026-03-06T08:00:00+00:00', NULL, NULL, NULL, NULL, 'not json', '["a",1]', NULL, '[1]')"},
      {"'Odd escapes'",
       R"('2026-03-05T08:00:00+00:00', NULL, NULL, NULL, NULL, '[ "spaced" ]', '["\u00e9t\u00e9","a\/b","\u000a","\ud83c\udf89"]', NULL, NULL)"},
      {"'Odd objects'",
       R"('2026-03-04T08:00:00+00:00', NULL, NULL, NULL, NULL, '{"a":"b"}', '["x",]', NULL, '{"S2":"Bo","S1":"Ana","S1":"Cy"}')"},
      {"'Non-text attribution'",
       R"('2026-03-03T08:00:00+00:00', NULL, NULL, NULL, NULL, '[""]', '["",""]', NULL, '{"S1":1}')"},
      // Times with other offsets and fractions, and two notes at one time (larger id first).
      {"'Offset'", "'2026-03-02T10:00:00.25+02:00', NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL"},
      {"'Nanos'", "'2026-03-02T08:00:00.123456789Z', NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL"},
      {"'Tie'", "'2026-03-02T08:00:00.123456789Z', NULL, NULL, NULL, NULL, NULL, NULL, 4294967295, NULL"},
  };
  for (std::size_t n = 0; n < rows.size(); ++n) {
    const char* status = n == 0 ? "'transcription_failed'" : n == 2 ? "'\"x\" \\ ' || char(10)" : "NULL";
    insert(vault.vault(), static_cast<int>(n), rows[n].first, rows[n].second, status);
  }

  const auto expected = old_listing(vault.vault());
  ASSERT_TRUE(expected);
  EXPECT_EQ(new_listing(vault.vault(), "{\"ok\":"), *expected);
  const auto parsed = base::json::parse(*expected);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->as_array().size(), rows.size());
}

// Where reading the rows fails, the listing fails with the same message and writes nothing.
TEST(ListingText, FailsWhereReadingTheRowsFails) {
  const std::string at = "'2026-03-10T14:00:00+00:00', ";
  struct Bad {
    std::string title;
    std::string values;
    std::string status = "NULL";
  };
  const std::vector<Bad> bad = {
      {"x'00'", at + "NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL"},
      {"'Bad'", at + "'long', NULL, NULL, NULL, NULL, NULL, NULL, NULL"},
      {"'Bad'", at + "NULL, x'01', NULL, NULL, NULL, NULL, NULL, NULL"},
      {"'Bad'", at + "NULL, NULL, NULL, NULL, x'00', NULL, NULL, NULL"},
      {"'Bad'", at + "NULL, NULL, NULL, NULL, NULL, NULL, -1, NULL"},
      {"'Bad'", at + "NULL, NULL, NULL, NULL, NULL, NULL, 4294967296, NULL"},
      {"'Bad'", at + "NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL", "x'00'"},
  };
  for (const auto& [title, values, status] : bad) {
    TempVault vault;
    insert(vault.vault(), 0, "'Good'",
           "'2026-03-11T14:00:00+00:00', NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL");
    insert(vault.vault(), 1, title, values, status);
    const auto expected = old_listing(vault.vault());
    ASSERT_FALSE(expected) << values;
    EXPECT_EQ(new_listing(vault.vault(), "{\"ok\":"), expected) << values;
  }
}

// The old reply failed as a whole on text that is not UTF-8; now such bytes read as U+FFFD.
TEST(ListingText, BytesThatAreNotUtf8BecomeTheReplacementCharacter) {
  TempVault vault;
  insert(vault.vault(), 0, "'Caf' || cast(x'e9' as text)",
         "'2026-03-11T14:00:00+00:00', NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL");
  const auto listed = new_listing(vault.vault());
  ASSERT_TRUE(listed);
  const auto parsed = base::json::parse(*listed);
  ASSERT_TRUE(parsed) << *listed;
  EXPECT_EQ(parsed->as_array()[0].find("title")->as_string(), "Caf\xef\xbf\xbd");
}

}  // namespace
}  // namespace kelvanto::vault
