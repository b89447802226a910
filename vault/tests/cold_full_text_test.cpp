#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "../bench/scan_bench_vault.hpp"
#include "index_test_support.hpp"
#include "kelvanto/base/log.hpp"
#include "kelvanto/vault/scan.hpp"
#include "kelvanto/vault/search.hpp"

// A first scan builds the full-text table on worker threads and merges their segments into the
// index: the merged index must be one FTS5 vouches for and that answers exactly like the index
// the one writer builds, then and after later scans change it.
namespace kelvanto::vault {
namespace {

namespace fs = std::filesystem;
namespace log = base::log;
using testing::TempVault;

constexpr int kNotes = 300;

// Notes of shared and rare words, a phrase in some, diacritics in others, a transcript in all
// but one, two files that claim the same id, and a relations side file beside a few.
void write_vault(const fs::path& meetings) {
  std::mt19937 random(7);
  const std::vector<std::string> words = {"budget", "roadmap", "hiring", "launch",  "pricing", "design",
                                          "review", "travel",  "office", "vendor",  "quarter", "metrics",
                                          "backup", "privacy", "sales",  "support", "mobile",  "release"};
  auto text = [&](int count) {
    std::string out;
    for (int i = 0; i < count; ++i) out += words[random() % words.size()] + (i % 9 == 8 ? ". " : " ");
    return out;
  };
  for (int i = 0; i < kNotes; ++i) {
    Frontmatter header = testing::note_header(fmt::format("N{:04d}", i),
                                              fmt::format("Meeting {} {}", i, words[i % words.size()]));
    if (i == 41) header.id = "N0040";  // the same id as the note before it
    header.started_at = base::UtcInstant{1'735'689'600 + i * 3600LL, 0};
    auto items =
        base::yaml::parse(fmt::format("[{{text: 'Follow up {}'}}, {{text: 'Send {}'}}]", i, text(2)));
    set_extra_key(header.extra, base::yaml::Node::string("action_items"), std::move(*items));
    std::string body = "\n## Summary\n\nA meeting about " + text(40);
    if (i % 5 == 0) body += "The weekly budget sync ran long. ";
    if (i % 7 == 0) body += "Lunch with M\u00fcller at the caf\u00e9 in Z\u00fcrich. ";
    if (i == 123) body += "Someone saw a quokka. ";
    if (i != 77) {
      body += "\n\n## Transcript\n\n";
      for (int line = 0; line < 12; ++line) {
        body += fmt::format("> [00:{:02d}:00] {}: {}\n", line, line % 2 ? "Ann" : "Bob", text(15));
      }
    }
    const fs::path path = meetings / fmt::format("{:02d}", i / 100) / fmt::format("note-{}.md", i);
    fs::create_directories(path.parent_path());
    if (i % 50 == 0) bench::write_side_files(path, header);
    ASSERT_TRUE(write_note_file(path, header, body));
  }
}

// Every row of the tables a scan writes, in a fixed order, with the write time left out.
std::vector<std::string> rows_of(TempVault& temp) {
  static constexpr const char* kQueries[] = {
      "SELECT rowid, id, rel_path, title, started_at, ended_at, duration_seconds, audio_rel, transcript_rel, "
      "content_hash, file_mtime, file_size, summary_line, participants_json, tags_json, speaker_count, "
      "participants_attribution_json FROM notes ORDER BY rowid",
      "SELECT * FROM action_items ORDER BY note_id, ord",
      "SELECT * FROM relational_entities ORDER BY entity_id",
      "SELECT * FROM relational_facts ORDER BY fact_id",
      "SELECT * FROM relational_relations ORDER BY relation_id",
      "SELECT id, c0, c1, c2 FROM notes_fts_content ORDER BY id",
      "SELECT id, hex(sz) FROM notes_fts_docsize ORDER BY id",
  };
  std::vector<std::string> rows;
  LockedIndex index = temp.vault().lock_index();
  for (const char* sql : kQueries) {
    auto query = Statement::prepare(index->db(), sql);
    EXPECT_TRUE(query) << sql;
    if (!query) continue;
    while (query->step().value_or(false)) {
      std::string row = sql;
      for (int column = 0; column < query->column_count(); ++column) {
        row += fmt::format("|{}:{}", query->column_type(column), query->column_text(column));
      }
      rows.push_back(std::move(row));
    }
  }
  return rows;
}

// The answers to a table of searches: the note ids in order from the search itself, and each
// match's bm25 rank, which any difference in the merged statistics would move.
std::vector<std::string> answers_of(TempVault& temp) {
  std::vector<std::string> answers;
  for (const char* query : {"budg", "meeting", "\"weekly budget sync\"", "muller cafe", "Zürich", "quokka",
                            "release metrics", "follow", "nothingmatchesthis", "Meeting 12"}) {
    auto found = VaultIndex::search(temp.vault(), query, 1000);
    EXPECT_TRUE(found) << query;
    std::string ids = std::string(query) + ":";
    for (const NoteRow& row : found.value_or(std::vector<NoteRow>())) ids += " " + row.id;
    answers.push_back(std::move(ids));

    LockedIndex index = temp.vault().lock_index();
    auto ranks = Statement::prepare(
        index->db(),
        "SELECT rowid, bm25(notes_fts) FROM notes_fts WHERE notes_fts MATCH ?1 ORDER BY rank, rowid");
    EXPECT_TRUE(ranks);
    if (!ranks) continue;
    const std::string expression = fts_match_expression(query);
    if (expression.empty()) continue;
    EXPECT_TRUE(ranks->bind_text(1, expression));
    std::string scored = std::string(query) + " ranks:";
    while (ranks->step().value_or(false)) {
      scored += fmt::format(" {}={:a}", ranks->column_int64(0), sqlite3_column_double(ranks->handle(), 1));
    }
    answers.push_back(std::move(scored));
  }
  return answers;
}

void expect_integrity(TempVault& temp) {
  LockedIndex index = temp.vault().lock_index();
  EXPECT_EQ(sqlite3_exec(index->db(), "INSERT INTO notes_fts(notes_fts) VALUES('integrity-check')", nullptr,
                         nullptr, nullptr),
            SQLITE_OK)
      << sqlite3_errmsg(index->db());
}

void scan(TempVault& temp) {
  auto written = scan_and_index(temp.vault());
  ASSERT_TRUE(written) << written.error().message();
}

// Notes changed, added and removed behind the index's back, as another editor would.
void change_vault(const fs::path& meetings) {
  for (int i : {3, 150}) {
    const fs::path path = meetings / fmt::format("{:02d}", i / 100) / fmt::format("note-{}.md", i);
    std::ofstream(path, std::ios::app) << "\nA zebra joined the weekly budget sync.\n";
  }
  for (const char* gone : {"00/note-10.md", "00/note-11.md", "01/note-123.md"}) fs::remove(meetings / gone);
  for (int i = 0; i < 5; ++i) {
    Frontmatter header = testing::note_header(fmt::format("NEW{}", i), fmt::format("Added {}", i));
    ASSERT_TRUE(write_note_file(meetings / fmt::format("added-{}.md", i), header,
                                "\nA zebra and a quokka in meeting " + std::to_string(i) + ".\n"));
  }
}

struct Build {
  std::vector<std::string> rows;
  std::vector<std::string> answers;
};

class ColdFullText : public ::testing::Test {
 protected:
  void TearDown() override { set_cold_full_text(vault::ColdFullText::parallel); }

  // A cold scan of the vault in `how`, checked: its rows and answers.
  // Three workers, as on a machine of four processors or more, whatever this one has.
  Build cold(vault::ColdFullText how, std::size_t workers = 3) {
    set_cold_full_text(how, workers);
    Build build = rescan();
    set_cold_full_text(vault::ColdFullText::parallel);
    return build;
  }

  Build rescan() {
    scan(temp);
    expect_integrity(temp);
    return {rows_of(temp), answers_of(temp)};
  }

  // Moves the index aside to `keep`, and reopens the vault on an empty one.
  void park(const char* keep) {
    temp.close();
    fs::rename(temp.index_root(), temp.index_root().parent_path() / keep);
    temp.reopen();
  }
  void unpark(const char* keep) {
    temp.close();
    fs::remove_all(temp.index_root());
    fs::rename(temp.index_root().parent_path() / keep, temp.index_root());
    temp.reopen();
  }

  TempVault temp;
};

TEST_F(ColdFullText, ParallelBuildMatchesTheOneWriterThenAndAfterAWarmScan) {
  write_vault(temp.meetings());
  const Build single = cold(vault::ColdFullText::one_writer);
  park("single");
  log::Capture capture;
  const Build parallel = cold(vault::ColdFullText::parallel);
  EXPECT_FALSE(capture.contains(log::Level::warn, "kelvanto_vault::index", "full-text"));
  EXPECT_EQ(single.rows.size(), parallel.rows.size());
  EXPECT_EQ(single.rows, parallel.rows);
  EXPECT_EQ(single.answers, parallel.answers);
  // The merged structure record lists more than one segment: the workers did build it.
  EXPECT_GT(temp.count("SELECT count(DISTINCT segid) FROM notes_fts_idx"), 1);

  // The changes written through the connection the merge happened under, and through a fresh one.
  change_vault(temp.meetings());
  const Build parallel_after = rescan();
  temp.reopen();
  expect_integrity(temp);
  park("parallel");
  unpark("single");
  const Build single_after = rescan();
  EXPECT_EQ(single_after.rows, parallel_after.rows);
  EXPECT_EQ(single_after.answers, parallel_after.answers);
  EXPECT_NE(single.rows, single_after.rows);
}

// Two processors give the scan one worker: its one optimized segment (the one writer leaves
// several) answers as the one writer's table does.
TEST_F(ColdFullText, OneWorkerMatchesTheOneWriter) {
  write_vault(temp.meetings());
  const Build single = cold(vault::ColdFullText::one_writer);
  EXPECT_GT(temp.count("SELECT count(DISTINCT segid) FROM notes_fts_idx"), 1);
  park("single");
  log::Capture capture;
  const Build parallel = cold(vault::ColdFullText::parallel, 1);
  EXPECT_FALSE(capture.contains(log::Level::warn, "kelvanto_vault::index", "full-text"));
  EXPECT_EQ(single.rows, parallel.rows);
  EXPECT_EQ(single.answers, parallel.answers);
  EXPECT_EQ(temp.count("SELECT count(DISTINCT segid) FROM notes_fts_idx"), 1);
}

// A merge refused at the end (as an unexpected record refuses it) leaves the scan to write the
// full text on the writer: the same rows and answers as the one writer's.
TEST_F(ColdFullText, RefusedMergeFallsBackToTheOneWriter) {
  write_vault(temp.meetings());
  const Build single = cold(vault::ColdFullText::one_writer);
  park("single");
  log::Capture capture;
  const Build refused = cold(vault::ColdFullText::parallel_refused);
  EXPECT_TRUE(
      capture.contains(log::Level::warn, "kelvanto_vault::index", "not merging the full-text workers"));
  EXPECT_EQ(single.rows, refused.rows);
  EXPECT_EQ(single.answers, refused.answers);
}

// Full text already in the index when the merge comes, as another writer's note would leave it
// (here a row no note owns), makes the merge refuse, and the scan's notes still get their full
// text from the one writer.
TEST_F(ColdFullText, FullTextAlreadyInTheIndexMakesTheMergeFallBack) {
  write_vault(temp.meetings());
  set_cold_full_text(vault::ColdFullText::parallel, 3);
  {
    LockedIndex index = temp.vault().lock_index();
    ASSERT_TRUE(execute(
        index->db(), "INSERT INTO notes_fts(rowid, title, body, transcript) VALUES (9999, 'x', 'y', 'z')"));
  }
  log::Capture capture;
  scan(temp);
  EXPECT_TRUE(
      capture.contains(log::Level::warn, "kelvanto_vault::index", "the index already holds full text"));
  expect_integrity(temp);
  EXPECT_EQ(temp.count("SELECT count(*) FROM notes WHERE rowid NOT IN (SELECT id FROM notes_fts_content)"),
            0);
  EXPECT_EQ(temp.count("SELECT count(*) FROM notes WHERE file_mtime IS NULL"), 0);
}

}  // namespace
}  // namespace kelvanto::vault
