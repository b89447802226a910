/*
 * Checks what opening a vault does with an index database that still lies inside it. With an index
 * root given, the old index moves out, is dropped when an outside one exists, or stays put while
 * another connection has it open; without an index root it is used where it is. A marker row
 * planted in the old index shows afterwards which database survived. The fixture first opens the
 * vault once to learn the outside path, then clears that index so the tests choose the starting
 * state.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "kelvanto/base/log.hpp"
#include "kelvanto/vault/vault.hpp"
#include "kelvanto/vault/vault_layout.hpp"
#include "vault_test_support.hpp"

namespace kelvanto::vault {
namespace {

namespace fs = std::filesystem;
namespace log = base::log;
using testing::RawDb;
using testing::TempFolder;

constexpr std::string_view kTarget = "kelvanto_vault::vault";

// An index as older versions left it inside the vault: WAL mode, a marker row still in the -wal
// file (not checkpointed), and no -shm.
void make_in_vault_index(const fs::path& root, const std::string& marker) {
  const fs::path path = in_vault_index_path(root);
  {
    RawDb old(path);
    // Closing the last connection would normally checkpoint the log into the main file and delete
    // it; the marker would then no longer depend on the -wal file.
    sqlite3_db_config(old.get(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    old.exec("PRAGMA journal_mode = WAL; CREATE TABLE marker(text); INSERT INTO marker VALUES ('" + marker +
             "')");
  }
  fs::remove(with_suffix(path, "-shm"));
  // ASSERT leaves only this helper, so the calling test goes on after a failure here.
  ASSERT_TRUE(fs::exists(with_suffix(path, "-wal")));
}

// Returns an empty string when the index has no marker table, which tells a newly made index from
// a moved one.
std::string marker_of(const fs::path& index) {
  RawDb db(index);
  if (db.text("SELECT count(*) FROM sqlite_master WHERE name = 'marker'") == "0") return "";
  return db.text("SELECT text FROM marker");
}

// A lone -wal or -shm file counts too, so a move that leaves side files behind is caught.
bool any_in_vault_index_file(const fs::path& root) {
  const fs::path path = in_vault_index_path(root);
  return fs::exists(path) || fs::exists(with_suffix(path, "-wal")) || fs::exists(with_suffix(path, "-shm"));
}

class Relocation : public ::testing::Test {
 protected:
  // Opens once so vault.json exists, then drops the outside index again.
  void SetUp() override {
    auto vault = Vault::open(root(), data());
    ASSERT_TRUE(vault);
    outside = (*vault)->index_path();
    // Releases the vault handle held in the result, so that the files are removed after the test
    // has let go of them.
    vault->reset();
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(with_suffix(outside, suffix));
  }

  fs::path root() const { return folder / "vault"; }
  fs::path data() const { return folder / "data"; }
  // Opens with the index root set, which is what allows relocation. A failure is recorded and
  // gives null, so callers assert on the pointer.
  std::shared_ptr<Vault> reopen() {
    auto vault = Vault::open(root(), data());
    EXPECT_TRUE(vault) << vault.error().message();
    return vault ? *vault : nullptr;
  }

  TempFolder folder;
  fs::path outside;
};

TEST_F(Relocation, InVaultIndexWithWalMovesOut) {
  make_in_vault_index(root(), "inside");
  log::Capture capture;
  auto vault = reopen();
  ASSERT_TRUE(vault);

  EXPECT_EQ(capture.count(log::Level::warn, kTarget), 0u);
  EXPECT_TRUE(capture.contains(log::Level::info, kTarget,
                               "KVT-376: relocated derived index out of the vault to " + outside.string()));
  EXPECT_FALSE(any_in_vault_index_file(root()));
  vault.reset();
  // The marker was only in the -wal file, so reading it here proves that the log's content came
  // along with the database.
  EXPECT_EQ(marker_of(outside), "inside");
}

TEST_F(Relocation, IndexOutsideWinsAndInVaultCopyIsDiscarded) {
  {
    // The inner scope closes this connection before the vault opens the same file.
    RawDb db(outside);
    db.exec("CREATE TABLE marker(text); INSERT INTO marker VALUES ('outside')");
  }
  make_in_vault_index(root(), "inside");
  log::Capture capture;
  auto vault = reopen();
  ASSERT_TRUE(vault);

  EXPECT_FALSE(capture.contains(log::Level::info, kTarget, "relocated"));
  EXPECT_FALSE(any_in_vault_index_file(root()));
  vault.reset();
  EXPECT_EQ(marker_of(outside), "outside");
}

TEST_F(Relocation, IndexOpenInThisProcessStaysInPlace) {
  make_in_vault_index(root(), "inside");
  RawDb holder(in_vault_index_path(root()));
  // SQLite opens the file lazily; this read makes the holder really use the index before the vault
  // looks at it.
  ASSERT_EQ(holder.text("SELECT text FROM marker"), "inside");

  log::Capture capture;
  auto vault = reopen();
  ASSERT_TRUE(vault);
  EXPECT_TRUE(
      capture.contains(log::Level::warn, kTarget, "is open in another connection; leaving it in place"));
  EXPECT_EQ(holder.text("SELECT text FROM marker"), "inside");
  EXPECT_TRUE(fs::exists(in_vault_index_path(root())));
  vault.reset();
  // The vault still opened, on an outside index of its own that has no marker table.
  EXPECT_EQ(marker_of(outside), "");
}

TEST_F(Relocation, IndexOpenInAnotherProcessStaysInPlace) {
  make_in_vault_index(root(), "inside");
  // The child reports on ready that it has the index open; the parent tells it on done to let go.
  int ready[2];
  int done[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(done), 0);
  // The fixture and the helper have closed their connections by now, so no SQLite connection is
  // carried across the fork.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The SELECT makes the child open the file for real, and it keeps the connection until the
  // parent writes to done. Leaving through _exit skips the exit handlers and test state copied
  // from the parent.
  if (child == 0) {
    sqlite3* db = nullptr;
    sqlite3_open(in_vault_index_path(root()).c_str(), &db);
    sqlite3_exec(db, "SELECT * FROM marker", nullptr, nullptr, nullptr);
    char byte = 'r';
    (void)!::write(ready[1], &byte, 1);
    (void)!::read(done[0], &byte, 1);
    sqlite3_close(db);
    ::_exit(0);
  }
  char byte = 0;
  // Blocks until the child holds the index, so the reopen below cannot run too early.
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);

  log::Capture capture;
  auto vault = reopen();
  EXPECT_TRUE(capture.contains(log::Level::warn, kTarget, "leaving it in place"));
  EXPECT_TRUE(fs::exists(in_vault_index_path(root())));

  (void)!::write(done[1], &byte, 1);
  // The child closes its connection before it exits, so after this wait the final read no longer
  // shares the index with it.
  int status = 0;
  ::waitpid(child, &status, 0);
  for (int fd : {ready[0], ready[1], done[0], done[1]}) ::close(fd);
  vault.reset();
  EXPECT_EQ(marker_of(in_vault_index_path(root())), "inside");
}

TEST_F(Relocation, WithoutIndexRootTheInVaultIndexIsUsedAsItIs) {
  make_in_vault_index(root(), "inside");
  log::Capture capture;
  auto vault = Vault::open(root(), std::nullopt);
  ASSERT_TRUE(vault);
  EXPECT_FALSE(capture.contains(log::Level::info, kTarget, "KVT-376"));
  // No index root means no outside index is made at all, rather than an empty one.
  EXPECT_FALSE(fs::exists(outside));
  vault->reset();
  EXPECT_EQ(marker_of(in_vault_index_path(root())), "inside");
}

}  // namespace
}  // namespace kelvanto::vault
