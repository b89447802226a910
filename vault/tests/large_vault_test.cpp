// A generated vault of a thousand notes: the index rows a scan leaves and the replies read from them
// are pinned by a digest, so a faster scan, listing or search must give exactly what the plain one gave.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "kelvanto/base/json_writer.hpp"
#include "kelvanto/base/sha256.hpp"
#include "kelvanto/base/yaml.hpp"
#include "kelvanto/vault/accountability_graph.hpp"
#include "kelvanto/vault/accountability_json.hpp"
#include "kelvanto/vault/accountability_vault.hpp"
#include "kelvanto/vault/index_rows.hpp"
#include "kelvanto/vault/note_files.hpp"
#include "kelvanto/vault/note_summary.hpp"
#include "kelvanto/vault/scan.hpp"
#include "kelvanto/vault/vault.hpp"
#include "vault_test_support.hpp"

namespace kelvanto::vault {
namespace {

namespace fs = std::filesystem;
using testing::RawDb;
using testing::TempFolder;

// The pinned digests depend on this count as well as on every random draw below.
constexpr int kNotes = 1000;

// Deterministic notes of every shape the scan meets: nested folders, side files (valid and not),
// action items and decisions, tags, attribution, unparseable files and files that are not notes.
class LargeVault {
 public:
  // Builds a list of 400 words of 3 to 10 letters, then writes the notes from it. The engine's
  // sequence is fixed by the C++ standard and is reduced with %, since the library's distributions
  // may differ between implementations.
  explicit LargeVault(const fs::path& root) : root_(root), random_(20250305) {
    for (int i = 0; i < 400; ++i) {
      std::string word;
      const int length = 3 + static_cast<int>(random_() % 8);
      for (int j = 0; j < length; ++j) word += static_cast<char>('a' + random_() % 26);
      words_.push_back(word);
    }
    for (int i = 0; i < kNotes; ++i) write(i, 0);
    // None of these three files may count as a note: the first scan must report exactly kNotes.
    testing::write_file(root_ / "meetings" / "2025" / "broken.md", "no header at all\n");
    testing::write_file(root_ / "meetings" / "2025" / "half.md", "---\nid: [unclosed\n---\n");
    testing::write_file(root_ / "meetings" / "readme.txt", "not a note\n");
  }

  // Spreads the notes over year and month folders, 400 to a year: note 405 goes to 2026/10, as 405
  // / 400 is 1 and 405 % 12 is 9.
  fs::path path_of(int i) const {
    return root_ / "meetings" / fmt::format("{:04d}", 2025 + i / 400) / fmt::format("{:02d}", 1 + i % 12) /
           fmt::format("note-{}.md", i);
  }
  static std::string id_of(int i) { return fmt::format("01JNMQ5X2V8K4N6P7Q8R{:06d}", i); }

  // Writes note `i` at its `revision`; a later revision changes its title, body and items.
  void write(int i, int revision) {
    // Seeded from the note and its revision alone, so rewriting a note gives the same text
    // whatever was written before it. Note 37 at revision 1 uses 37 * 7919 + 1 = 293004.
    std::mt19937 random(static_cast<unsigned>(i * 7919 + revision));
    auto word = [&] { return words_[random() % words_.size()]; };
    // Adds words until the text has at least this many bytes, so it may run over by part of a
    // word. About one word in nine ends a sentence.
    auto text_of = [&](std::size_t bytes) {
      std::string text;
      // One draw after the other: the operands of a + are evaluated in no set order, and compilers differ.
      while (text.size() < bytes) {
        const bool stop = random() % 9 == 0;
        text += word();
        text += stop ? ". " : " ";
      }
      return text;
    };
    Frontmatter header;
    header.id = id_of(i);
    header.title = fmt::format("{} {} {}", i % 17 == 0 ? "Réunion" : "Meeting", i, word());
    if (revision > 0) header.title += fmt::format(" r{}", revision);
    // Starts lie 7777 seconds apart. The largest offset, 999 * 7777 = 7769223, stays below the
    // modulus, so no two notes start together and sorting by start time has no ties.
    header.started_at = base::UtcInstant{1'735'689'600 + (i * 7'777LL) % 40'000'000, 0};
    if (i % 3 == 0) header.ended_at = base::UtcInstant{header.started_at.seconds + 1800 + i, 0};
    // A quarter of the notes have no duration; the others run from 60 to 5400 seconds.
    if (i % 4 != 1) header.duration_seconds = 60 + static_cast<std::uint64_t>(i % 90) * 60;
    header.participants = {"Ann", i % 2 ? "Bob" : "Cleo"};
    if (i % 5 == 0) header.participants.push_back("Dana Øster");
    if (i % 3 == 1) header.tags = {"weekly", word()};

    std::string items = "[";
    // Gives a note 0 to 3 items. Each piece ends in a comma, which a YAML flow list allows before
    // its closing bracket. Item 1 is Ann's and done, and item 2 is Bob's with a due date.
    for (int k = 0; k < static_cast<int>(i % 4); ++k) {
      items += fmt::format("{{text: 'Follow up {} on {}', owner: {}{}{}}},", k, word(), k % 2 ? "Ann" : "Bob",
                           k == 1 ? ", status: done" : "", k == 2 ? ", due: '2025-06-01'" : "");
    }
    items += "]";
    set_extra_key(header.extra, base::yaml::Node::string("action_items"), *base::yaml::parse(items));
    if (i % 6 == 0) {
      set_extra_key(header.extra, base::yaml::Node::string("decisions"),
                    *base::yaml::parse(fmt::format("[{{text: 'Adopt {}', status: approved}}]", word())));
    }
    if (i % 11 == 0) {
      set_extra_key(header.extra, base::yaml::Node::string("participant_attribution"),
                    *base::yaml::parse("{S1: Ann, S2: Bob}"));
    }

    std::string body = "\n## Summary\n\n";
    // Gives the searches for "budget", "weekly sync" and "Müller" at least 100 notes to match,
    // well over the 20 they ask for, so the choice and order of hits matter.
    if (i % 10 == 0) body += "The budget was reviewed in the weekly sync with Müller. ";
    body += text_of(200 + random() % 600);
    body += "\n\n## Transcript\n\n";
    // The condition draws a new number before every line, so the transcript has 4 to 11 lines.
    // Drawing once ahead of the loop would shift all later draws and break the pinned digests.
    for (int line = 0; line < 4 + static_cast<int>(random() % 8); ++line) {
      body += fmt::format("> [00:{:02d}:{:02d}] {}: {}\n", line, (line * 7) % 60, line % 2 ? "Ann" : "Bob",
                          text_of(60));
    }

    const fs::path path = path_of(i);
    const fs::path side = path.parent_path() / fmt::format("note-{}", i);
    // Every tenth note has a folder of its own name beside it with a transcript and a relations
    // file.
    if (i % 10 == 0) {
      header.transcript = TranscriptRef::plain(fmt::format("./note-{}/transcript.json", i));
      testing::write_file(
          side / "transcript.json",
          R"({"segments": [{"id": "seg-0", "start_ms": 0, "end_ms": 900, "text": "Hello"}]})");
      // One in five side files names another meeting and is ignored.
      const std::string meeting = i % 50 == 0 ? id_of(i + 1) : header.id;
      // Doubled braces come out of fmt as single ones. Note 10 names Bob and note 20 Ann; note 50
      // carries the id of note 51 in both meeting_id places, so its file does not belong to it.
      testing::write_file(
          side / "relations.json",
          fmt::format(R"({{"schema_version": 1, "meeting_id": "{}", "entities": [{{"id": "p1", )"
                      R"("kind": "person", "text": "{}", "citation": {{"meeting_id": "{}", )"
                      R"("segment_id": "seg-0", "start_ms": 0}}}}]}})",
                      meeting, i % 20 == 0 ? "Ann" : "Bob", meeting));
    }
    fs::create_directories(path.parent_path());
    ASSERT_TRUE(write_note_file(path, header, body));
  }

 private:
  fs::path root_;
  // Used only by the constructor to make the words; write() seeds an engine of its own.
  std::mt19937 random_;
  // Must be filled before the first write() and stay unchanged afterwards, as a later revision
  // picks from the same list.
  std::vector<std::string> words_;
};

// Every row as text, in a fixed order, with the columns that depend on the clock left out.
std::string table_rows(RawDb& db, const std::string& select) {
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db.get(), select.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << sqlite3_errmsg(db.get()) << " in " << select;
    return {};
  }
  std::vector<std::string> rows;
  while (sqlite3_step(statement) == SQLITE_ROW) {
    std::string row;
    for (int column = 0; column < sqlite3_column_count(statement); ++column) {
      const unsigned char* text = sqlite3_column_text(statement, column);
      // Marks NULL in a way that keeps it apart from an empty text. The pointer is valid only
      // until the next step, so the text is copied at once.
      row += text == nullptr ? "<null>" : reinterpret_cast<const char*>(text);
      // A separator after each column keeps "ab", "c" apart from "a", "bc".
      row += '\x1f';
    }
    rows.push_back(std::move(row));
  }
  sqlite3_finalize(statement);
  // Sorting the text makes the dump independent of the order in which a scan inserted the rows.
  std::sort(rows.begin(), rows.end());
  // The query heads its rows, so a changed column list changes the digest even for an empty table.
  std::string out = select + "\n";
  for (const std::string& row : rows) out += row + "\n";
  return out;
}

std::string index_dump(const fs::path& index) {
  RawDb db(index);
  std::string out;
  // The columns are named one by one so that file_mtime stays out: the files are written anew on
  // each run, and their times would change the digest.
  out += table_rows(
      db,
      "SELECT id, rel_path, title, started_at, ended_at, duration_seconds, audio_rel, transcript_rel, "
      "content_hash, file_size, summary_line, participants_json, tags_json, speaker_count, "
      "participants_attribution_json FROM notes");
  // The join puts the note id in place of the rowid, which depends on the order of insertion.
  out += table_rows(
      db, "SELECT n.id, f.title, f.body, f.transcript FROM notes_fts f JOIN notes n ON n.rowid = f.rowid");
  out += table_rows(db, "SELECT * FROM action_items");
  out += table_rows(db, "SELECT * FROM embeddings");
  out += table_rows(db, "SELECT * FROM relational_entities");
  out += table_rows(db, "SELECT * FROM relational_facts");
  out += table_rows(db, "SELECT * FROM relational_relations");
  return out;
}

// Collects what callers get back: the note list as JSON, the ids found by some searches and the
// accountability graph. A failed part is reported and left out, so the digest then differs as
// well.
std::string replies_dump(Vault& vault) {
  std::string out;
  auto listed = list_notes(vault);
  EXPECT_TRUE(listed);
  if (!listed) return out;
  out += *note_summaries_to_json(std::expected<std::vector<NoteRow>, std::string>(*listed)) + "\n";
  for (const char* query : {"budget", "weekly sync", "Müller", "follow", "meeting 42", "réunion", "zzzz"}) {
    auto found = VaultIndex::search(vault, query, 20);
    EXPECT_TRUE(found) << query;
    if (!found) continue;
    out += query;
    // The ids keep the order of the search result, so ranking is pinned along with the hits. A
    // query with no hits still leaves its own line.
    for (const NoteRow& row : *found) out += " " + row.id;
    out += "\n";
  }
  auto snapshot = accountability_snapshot(vault);
  EXPECT_TRUE(snapshot);
  if (snapshot) {
    // The graph gets a fixed time instead of the clock, so its JSON does not change from day to
    // day.
    out += base::json::write_compact(
        to_json(build_accountability_graph(*snapshot, testing::utc("2026-01-01T00:00:00Z"))));
  }
  return out;
}

struct Dumps {
  std::string index;
  std::string replies;
};

Dumps dumps_of(Vault& vault) {
  // The rows are read through a second connection while the vault stays open. Braces evaluate from
  // left to right, so the index is dumped before the replies are asked for.
  return {index_dump(vault.index_path()), replies_dump(vault)};
}

// Keeps the text for a look when a digest no longer matches.
std::string digest_with_copy(const std::string& text, const std::string& name) {
  const std::string digest = base::sha256_hex(text);
  const fs::path copy = fs::path(::testing::TempDir()) / ("kelvanto-large-vault-" + name + ".txt");
  // A SHA-256 in hex has 64 characters; cutting there drops a line end or anything else after it
  // in the golden file.
  if (digest != testing::read_golden("large_vault/" + name + ".sha256").substr(0, 64)) {
    testing::write_file(copy, text);
    // This failure does not stop the test, so one run can report both the index and the replies
    // and keep a copy of each.
    ADD_FAILURE() << name << " differ from the pinned rows; this run's are in " << copy.string();
  }
  return digest;
}

TEST(LargeVault, ScanLeavesThePinnedRowsAndReplies) {
  TempFolder folder;
  LargeVault notes(folder / "vault");
  auto vault = Vault::open(folder / "vault", folder / "data");
  ASSERT_TRUE(vault) << vault.error().message();
  auto written = scan_and_index(**vault);
  ASSERT_TRUE(written) << written.error().message();
  EXPECT_EQ(*written, static_cast<std::size_t>(kNotes));
  const Dumps cold = dumps_of(**vault);
  digest_with_copy(cold.index, "index");
  digest_with_copy(cold.replies, "replies");

  // Nothing changed: nothing written, the same rows.
  written = scan_and_index(**vault);
  ASSERT_TRUE(written);
  EXPECT_EQ(*written, 0u);
  // The rows are compared as well as the count, since a scan could report no writes and still have
  // changed something.
  EXPECT_EQ(dumps_of(**vault).index, cold.index);

  // A later scan after edits, moves and deletions agrees with a first scan of the same files.
  for (int i = 0; i < kNotes; i += 37) notes.write(i, 1);
  // For a thousand notes the 28 edited, 10 deleted and 5 moved ones do not overlap, so no rename
  // meets a file already gone. Note 510 is deleted here while its side folder stays behind.
  for (int i = 5; i < kNotes; i += 101) fs::remove(notes.path_of(i));
  for (int i = 9; i < kNotes; i += 203) {
    // Only the file name changes; the id in the header stays, so the row has to follow the note to
    // its new path.
    fs::rename(notes.path_of(i), notes.path_of(i).parent_path() / fmt::format("moved-{}.md", i));
  }
  // Note 40 itself is not touched, so the scan has to notice the missing side file and drop what
  // came from it.
  fs::remove(notes.path_of(40).parent_path() / "note-40" / "relations.json");
  written = scan_and_index(**vault);
  ASSERT_TRUE(written) << written.error().message();
  EXPECT_GT(*written, 0u);
  const Dumps warm = dumps_of(**vault);
  // Makes sure the edits reached the index; otherwise the comparison with a fresh scan would prove
  // little.
  EXPECT_NE(warm.index, cold.index);

  // A second index root gives the same vault an empty index, so this scan starts from nothing and
  // serves as the reference for the updated one.
  auto fresh = Vault::open(folder / "vault", folder / "fresh-data");
  ASSERT_TRUE(fresh);
  ASSERT_TRUE(scan_and_index(**fresh));
  const Dumps first = dumps_of(**fresh);
  EXPECT_EQ(warm.index, first.index);
  EXPECT_EQ(warm.replies, first.replies);
}

// The list the note-list command writes straight from the query is the pinned one: the summaries of
// the rows read back.
TEST(LargeVault, TheListWrittenFromTheQueryIsTheListOfTheRowsReadBack) {
  TempFolder folder;
  LargeVault notes(folder / "vault");
  auto vault = Vault::open(folder / "vault", folder / "data");
  ASSERT_TRUE(vault) << vault.error().message();
  ASSERT_TRUE(scan_and_index(**vault));
  auto listed = list_notes(**vault);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), static_cast<std::size_t>(kNotes));
  std::string written;
  // The lock lasts for this statement only. The text is appended to what the string already holds,
  // so it starts out empty.
  ASSERT_TRUE((*vault)->lock_index()->append_note_summaries(written));
  // Both sides are compared as text, so key order and number format must agree too, not just the
  // values.
  EXPECT_EQ(written, *note_summaries_to_json(std::expected<std::vector<NoteRow>, std::string>(*listed)));
}

}  // namespace
}  // namespace kelvanto::vault
