// The audit store on real files: first use, adoption, appends, the record bound and tampering.

#include "kelvanto/mcp/audit_store.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "kelvanto/base/sqlite_lock_probe.hpp"
#include "test_support.hpp"

namespace kelvanto::mcp {
namespace {

using testing::append_file;
using testing::read_file;
using testing::sql_column;
using testing::sql_exec;
using testing::TempDir;
using testing::write_file;

// Drives AuditStore in a temporary vault and compares the bytes of the JSON lines export with the
// rows of the state database, since an append has to reach both. The fake clock stands still at
// this instant, which makes the records predictable to the byte. Between calls the tests change
// the files from outside. A preflight then notices a changed length or a swapped file, while a
// changed byte is found only when the store is opened again. After a failed check the store
// refuses further work.
constexpr base::UtcInstant kNoon{1741083072, 0};  // 2025-03-04T10:11:12Z

class AuditStoreTest : public ::testing::Test {
 protected:
  std::filesystem::path export_path() const { return audit_export_path(temp_.path()); }
  std::filesystem::path state_path() const { return audit_state_path(temp_.path()); }
  // On failure the caller gets a default-constructed store, so the test goes on to fail by its own
  // checks and does not read an empty result.
  AuditStore open_store() {
    auto store = AuditStore::open(temp_.path(), clock_);
    EXPECT_TRUE(store.has_value()) << (store ? "" : store.error().message());
    return store ? std::move(*store) : AuditStore();
  }
  std::vector<std::string> events() const {
    return sql_column(state_path(), "SELECT record FROM audit_events ORDER BY sequence");
  }

  TempDir temp_;
  base::FakeClock clock_{kNoon};
};

// A missing client name is written as null, unlike the other absent fields of a record, which are
// left out.
const std::string kConnected =
    R"({"schema_version":2,"at":"2025-03-04T10:11:12Z","kind":"connected","client_name":null})";

// SQLite keeps a shared lock on a database in write-ahead-log mode for as long as the connection
// is open; another process's connection then knows not to remove the log when it closes. The
// store's checks of the state file must not drop it (closing any descriptor of a file drops the
// process's locks on it).
TEST_F(AuditStoreTest, ChecksAndAppendsKeepSqlitesLockOnTheStateDatabase) {
  AuditStore store = open_store();
  // Preflight and append both run before the probe, and the store is still open then, so a lock
  // dropped by either call shows.
  ASSERT_TRUE(store.preflight());
  ASSERT_TRUE(store.append(ConnectedEvent{}));
  EXPECT_TRUE(base::holds_sqlite_shared_lock(state_path())) << "the state database's shared lock was dropped";
}

TEST_F(AuditStoreTest, FirstUseCreatesAnEmptyExportAndAppendsWithoutLeadingLineFeed) {
  AuditStore store = open_store();
  EXPECT_EQ(read_file(export_path()), "");
  EXPECT_EQ(sql_column(state_path(), "SELECT committed_len FROM audit_continuity"),
            std::vector<std::string>{"0"});

  ASSERT_TRUE(store.preflight());
  ASSERT_TRUE(store.append(ConnectedEvent{}));
  ASSERT_TRUE(
      store.append(ToolCallEvent{"local client", "list_topics", std::nullopt, true, std::nullopt, 4, "C1"}));
  const std::string call =
      R"({"schema_version":2,"at":"2025-03-04T10:11:12Z","kind":"tool_call","client_name":"local client","tool":"list_topics","ok":true,"result_count":4,"proposal_commit":"C1"})";
  // Each record ends with its own line feed, so the next one needs none in front.
  EXPECT_EQ(read_file(export_path()), kConnected + "\n" + call + "\n");
  EXPECT_EQ(events(), (std::vector<std::string>{kConnected, call}));
  EXPECT_EQ(sql_column(state_path(), "SELECT proposal_commit FROM audit_events ORDER BY sequence"),
            (std::vector<std::string>{"", "C1"}));
  EXPECT_TRUE(store.preflight());

  store.close();
  EXPECT_TRUE(AuditStore::open(temp_.path(), clock_).has_value());  // a new process verifies it
}

TEST_F(AuditStoreTest, AdoptsAnExportThatPredatesTheStateDatabase) {
  // Three lines: a record without schema_version, one that is not JSON, and an indented record
  // with its keys in another order, ending in a space and no line feed.
  const std::string older =
      std::string(R"({"at":"2024-01-01T00:00:00Z","kind":"connected"})") + "\n" +
      "garbage that is no record\n" +
      R"(  {"kind":"tool_call","ok":false,"tool":"get_meeting","at":"2024-01-02T00:00:00Z","error_class":"not_found"} )";
  write_file(export_path(), older);
  AuditStore store = open_store();
  // Adoption keeps the old content as one segment, byte for byte, the unreadable line included.
  // The export must go on matching what was committed.
  EXPECT_EQ(sql_column(state_path(), "SELECT bytes FROM audit_export_segments"),
            std::vector<std::string>{older});
  // Only the two readable lines become events. They are rewritten with version 1, a null client
  // name and the usual key order.
  EXPECT_EQ(
      events(),
      (std::vector<std::string>{
          R"({"schema_version":1,"at":"2024-01-01T00:00:00Z","kind":"connected","client_name":null})",
          R"({"schema_version":1,"at":"2024-01-02T00:00:00Z","kind":"tool_call","client_name":null,"tool":"get_meeting","ok":false,"error_class":"not_found"})"}));

  // The adopted content does not end with a line feed, so the next segment starts with one.
  ASSERT_TRUE(store.append(ConnectedEvent{}));
  EXPECT_EQ(read_file(export_path()), older + "\n" + kConnected + "\n");
  EXPECT_TRUE(store.preflight());
}

TEST_F(AuditStoreTest, RecordBoundIsSixteenKilobytesWithItsLineFeed) {
  AuditStore store = open_store();
  // The base size is measured with an empty proposal_commit, so its key and quotes are already
  // counted and each x adds one byte. Version and time must be those the store will write, or the
  // sum would be off.
  auto call_of_size = [](std::size_t size) {
    ToolCallEvent call{std::nullopt, "unknown_tool", std::nullopt, false, "internal", std::nullopt, ""};
    std::size_t base_size = serialize_activity({2, "2025-03-04T10:11:12Z", call}).size();
    call.proposal_commit = std::string(size - base_size, 'x');
    return call;
  };
  // 16383 bytes and the line feed make 16384, which just fits; one byte more makes 16385 and is
  // refused.
  ASSERT_TRUE(store.append(call_of_size(16383)));
  EXPECT_EQ(read_file(export_path()).size(), 16384u);

  auto refused = store.append(call_of_size(16384));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "audit record exceeds the bounded record size");
  EXPECT_FALSE(store.available());
  // An oversize record ends the use of this store: even a small event is refused afterwards, and
  // the file does not grow.
  EXPECT_FALSE(store.append(ConnectedEvent{}));
  EXPECT_EQ(read_file(export_path()).size(), 16384u);
}

// The cause is only a part of the expected message and is searched for, not compared whole.
struct Tamper {
  std::string name;
  std::function<void(const std::filesystem::path& export_path, const std::filesystem::path& state_path)>
      apply;
  std::string cause;
};

TEST_F(AuditStoreTest, AnyOutsideChangeMakesTheStoreUnavailableForGood) {
  const std::vector<Tamper> tampers = {
      {"line appended by hand", [](auto& e, auto&) { append_file(e, "{\"kind\":\"connected\"}\n"); },
       "audit continuity check failed"},
      {"truncated", [](auto& e, auto&) { std::filesystem::resize_file(e, 0); },
       "audit continuity check failed"},
      {"replaced by a copy of itself",
       [](auto& e, auto&) {
         // Bytes and length stay the same here, so the store has to tell the new file from the one
         // it opened.
         std::string bytes = read_file(e);
         std::filesystem::remove(e);
         write_file(e, bytes);
       },
       "audit path was replaced"},
      {"export deleted", [](auto& e, auto&) { std::filesystem::remove(e); }, "No such file or directory"},
      {"state database deleted", [](auto&, auto& s) { std::filesystem::remove(s); },
       "No such file or directory"},
  };
  for (const auto& tamper : tampers) {
    // Every case needs a vault of its own, because its damage is not undone.
    TempDir vault;
    auto store = AuditStore::open(vault.path(), clock_);
    ASSERT_TRUE(store) << tamper.name;
    ASSERT_TRUE(store->append(ConnectedEvent{}));
    tamper.apply(audit_export_path(vault.path()), audit_state_path(vault.path()));

    auto checked = store->preflight();
    ASSERT_FALSE(checked) << tamper.name;
    EXPECT_NE(checked.error().message().find(tamper.cause), std::string::npos)
        << tamper.name << ": " << checked.error().message();
    EXPECT_FALSE(store->available()) << tamper.name;
    // The failed preflight sticks: later calls fail as well, and a new check does not bring the
    // store back.
    EXPECT_FALSE(store->append(ConnectedEvent{})) << tamper.name;
    EXPECT_FALSE(store->preflight()) << tamper.name;
  }
}

TEST_F(AuditStoreTest, SameLengthEditPassesThePreflightButNotTheNextStart) {
  AuditStore store = open_store();
  ASSERT_TRUE(store.append(ConnectedEvent{}));
  std::string bytes = read_file(export_path());
  // Flipping bit 0x20 turns 0x6E, "n", into 0x4E, "N".
  bytes[bytes.find("null")] = 'n' ^ 0x20;  // "Null": same length, other bytes
  {
    // With the in flag the stream overwrites the file without emptying it first. It remains the
    // same file at the same length, which is all the preflight looks at. The inner block closes
    // the stream, so the bytes are written out before the check.
    std::ofstream out(export_path(), std::ios::binary | std::ios::in);
    out << bytes;
  }
  EXPECT_TRUE(store.preflight());  // only the length is compared per request
  store.close();
  auto reopened = AuditStore::open(temp_.path(), clock_);
  ASSERT_FALSE(reopened);
  EXPECT_EQ(reopened.error().message(), "audit continuity check failed");
}

TEST_F(AuditStoreTest, StateDatabaseWithoutItsExportIsNotGivenAFreshOne) {
  { AuditStore store = open_store(); }
  std::filesystem::remove(export_path());
  auto reopened = AuditStore::open(temp_.path(), clock_);
  ASSERT_FALSE(reopened);
  // A fresh empty export would hide that the old one was lost.
  EXPECT_FALSE(std::filesystem::exists(export_path()));
}

TEST_F(AuditStoreTest, AppendWaitsOutAnotherWriterOfTheDatabase) {
  AuditStore store = open_store();
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(state_path().c_str(), &other), SQLITE_OK);
  // BEGIN IMMEDIATE takes the write lock at once, without writing anything, and holds it until the
  // thread commits about 300 ms later.
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
  });
  auto appended = store.append(ConnectedEvent{});
  // The connection may be closed only after the thread has finished with it.
  release.join();
  sqlite3_close(other);
  ASSERT_TRUE(appended) << appended.error().message();
  EXPECT_EQ(events().size(), 1u);
}

TEST_F(AuditStoreTest, RewriteExportReplacesTheFileAndLeavesNoTemporary) {
  // No store is opened here, so the export is the only file in its folder and a left-over
  // temporary would raise the count to two.
  write_file(export_path(), "old");
  ASSERT_TRUE(rewrite_export(export_path(), "new bytes\n"));
  EXPECT_EQ(read_file(export_path()), "new bytes\n");
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(export_path().parent_path())) {
    (void)entry;
    ++files;
  }
  EXPECT_EQ(files, 1u);
  // A bare file name has an empty parent path, and the rewrite refuses it.
  auto no_parent = rewrite_export("agent-access-audit.jsonl", "x");
  ASSERT_FALSE(no_parent);
  EXPECT_EQ(no_parent.error().message(), "audit export has no parent");
}

}  // namespace
}  // namespace kelvanto::mcp
