#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <thread>

#include "index_test_support.hpp"
#include "kelvanto/vault/note.hpp"
#include "kelvanto/vault/scan.hpp"

// A process killed in the middle of a rescan or of a note write must leave every note file whole
// and an index that the next scan brings fully in line with the files.
namespace kelvanto::vault {
namespace {

namespace fs = std::filesystem;
using testing::note_header;
using testing::TempVault;

std::string note_id(int i) {
  return fmt::format("01JNMQ5X2V8K4N6P7Q8R9S{:04d}", i);
}

std::string body_for(int round) {
  return fmt::format("## Summary\n\nRound {}.\n\n## Transcript\n\n{}\n", round,
                     std::string(4000 + round % 97, 'w'));
}

Frontmatter header_for(int i, int round) {
  Frontmatter header = note_header(note_id(i), fmt::format("Note {} round {}", i, round));
  auto items = base::yaml::parse("[{text: one}, {text: two}, {text: three}]");
  set_extra_key(header.extra, base::yaml::Node::string("action_items"), std::move(*items));
  return header;
}

fs::path note_path(TempVault& temp, int i) {
  return temp.meetings() / fmt::format("note-{:04d}.md", i);
}

// Runs `work` in a child process and kills it after `delay`. True when it was still running.
template <typename Work>
bool kill_child_after(std::chrono::milliseconds delay, Work work) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    work();
    ::_exit(0);
  }
  std::this_thread::sleep_for(delay);
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

// Every file reads, the index agrees with SQLite's own checks, and after a scan it holds exactly
// one row (with its full-text row and items) per file, as the file now reads.
void expect_intact_and_consistent(TempVault& temp, int notes) {
  temp.reopen();
  EXPECT_EQ(temp.count("SELECT count(*) FROM notes_fts"), temp.count("SELECT count(*) FROM notes"));
  EXPECT_EQ(temp.count("SELECT count(*) FROM action_items WHERE note_id NOT IN (SELECT id FROM notes)"), 0);
  {
    LockedIndex index = temp.vault().lock_index();
    EXPECT_TRUE(execute(index->db(), "INSERT INTO notes_fts(notes_fts) VALUES('integrity-check')"));
  }
  ASSERT_TRUE(scan_and_index(temp.vault()));
  EXPECT_EQ(temp.count("SELECT count(*) FROM notes"), notes);
  EXPECT_EQ(temp.count("SELECT count(*) FROM notes_fts"), notes);
  EXPECT_EQ(temp.count("SELECT count(*) FROM action_items"), 3 * notes);

  LockedIndex index = temp.vault().lock_index();
  for (int i = 0; i < notes; ++i) {
    auto note = read_note_file(note_path(temp, i));
    ASSERT_TRUE(note) << note.error().message();
    auto row = index->get_note(note_id(i));
    ASSERT_TRUE(row && *row) << note_id(i);
    EXPECT_EQ((*row)->title, note->frontmatter.title);
  }
}

TEST(CrashSafety, KilledDuringRescan) {
  constexpr int kNotes = 400;
  TempVault temp;
  for (int i = 0; i < kNotes; ++i) {
    ASSERT_TRUE(write_note_file(note_path(temp, i), header_for(i, 0), body_for(i)));
  }
  temp.close();

  int interrupted = 0;
  for (int delay_ms : {20, 60, 120, 250}) {
    const bool killed = kill_child_after(std::chrono::milliseconds(delay_ms), [&] {
      auto vault = Vault::open(temp.root(), temp.index_root());
      if (!vault || !scan_and_index(**vault)) ::_exit(2);
    });
    interrupted += killed;
    // Forget what was indexed, so that the next child has the whole scan to do again.
    temp.reopen();
    {
      LockedIndex index = temp.vault().lock_index();
      ASSERT_TRUE(execute(index->db(), "UPDATE notes SET file_mtime = NULL, file_size = NULL"));
    }
    temp.close();
  }
  EXPECT_GT(interrupted, 0) << "every scan finished before it could be killed";
  expect_intact_and_consistent(temp, kNotes);
}

TEST(CrashSafety, KilledDuringNoteWrites) {
  constexpr int kNotes = 20;
  TempVault temp;
  for (int i = 0; i < kNotes; ++i) {
    testing::write_and_index(temp.vault(), note_path(temp, i), header_for(i, 0), body_for(0));
  }
  temp.close();

  for (int delay_ms : {15, 40, 90}) {
    const bool killed = kill_child_after(std::chrono::milliseconds(delay_ms), [&] {
      auto vault = Vault::open(temp.root(), temp.index_root());
      if (!vault) ::_exit(2);
      for (int round = 1;; ++round) {
        const int i = round % kNotes;
        auto lock = (*vault)->note_lock(note_id(i));
        std::lock_guard guard(*lock);
        testing::write_and_index(**vault, note_path(temp, i), header_for(i, round), body_for(round));
      }
    });
    EXPECT_TRUE(killed);
  }
  expect_intact_and_consistent(temp, kNotes);
}

}  // namespace
}  // namespace kelvanto::vault
