// The desktop program's read of the activity audit, on state databases, exports and legacy files
// built here.
#include "kelvanto/mcp_audit/activity_reader.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <string>

#include "kelvanto/base/temp_dir.hpp"
#include "kelvanto/mcp_audit/audit_state.hpp"

namespace kelvanto::mcp {
namespace {

namespace fs = std::filesystem;

// Writes numbered audit records into a state database, an export file or a legacy file and checks
// the names that read_agent_activity gives back, newest first. Each connected record carries its
// number in client_name, so a whole reply can be compared with a countdown from range. The
// fixture's state helper decides the source: with a continuity row the reader takes the database
// rows and then the legacy file, and without one it takes the export. The last test forks a child
// that holds the export's lock, to show that a read waits for an append in progress.
std::string connected(int n) {
  return R"({"schema_version":2,"at":"2025-03-04T10:11:12Z","kind":"connected","client_name":"c)" +
         std::to_string(n) + R"("})";
}
std::string recovery() {
  return R"({"schema_version":2,"at":"2025-03-04T10:11:12Z","kind":"continuity_recovery","discontinuity":"missing"})";
}

// An event that is neither connected nor a recovery reads as "call", and a connected one without a
// client name as an empty string.
std::string name_of(const ActivityLogEntry& entry) {
  if (const auto* c = std::get_if<ConnectedEvent>(&entry.event)) return c->client_name.value_or("");
  return std::holds_alternative<RecoveryEvent>(entry.event) ? "recovery" : "call";
}

std::vector<std::string> names(const std::vector<ActivityLogEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& entry : entries) out.push_back(name_of(entry));
  return out;
}

// c<last> down to c<first>.
std::vector<std::string> range(int last, int first) {
  std::vector<std::string> out;
  for (int n = last; n >= first; --n) out.push_back("c" + std::to_string(n));
  return out;
}

// The stream is a temporary, closed at the end of the statement, so the bytes are in the file
// before a reader opens it.
void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

class ActivityReaderTest : public ::testing::Test {
 protected:
  // The continuity row is put in by hand because it alone switches the reader from the export to
  // the database. The helper returns a value, so it has to use EXPECT: ASSERT works only in
  // functions returning void.
  StateDb state(bool continuity) {
    auto db = open_audit_state(dir.path());
    EXPECT_TRUE(db.has_value());
    if (continuity) {
      EXPECT_TRUE(db->exec("INSERT INTO audit_continuity VALUES (1, 1, 0, NULL, NULL)"));
    }
    return std::move(*db);
  }
  void insert(StateDb& db, const std::string& record) { ASSERT_TRUE(insert_event(db, record, std::nullopt)); }
  fs::path export_file() const { return audit_export_path(dir.path()); }
  fs::path legacy_file() const { return audit_folder(dir.path()) / kLegacyActivityName; }

  base::TempDir dir;
};

TEST_F(ActivityReaderTest, AVaultWithoutServerGetsAnEmptyStateAndNothing) {
  EXPECT_TRUE(read_agent_activity(dir.path()).empty());
  EXPECT_TRUE(fs::exists(audit_state_path(dir.path())));
  write(legacy_file(), R"({"schema_version":1,"events":[)" + connected(1) + "," + connected(2) + "]}");
  const auto legacy = read_agent_activity(dir.path());
  EXPECT_EQ(names(legacy), (std::vector<std::string>{"c2", "c1"}));
  // The record itself says schema_version 2, but an entry from a legacy file is reported as
  // version 1.
  EXPECT_EQ(legacy[0].schema_version, 1U);
}

TEST_F(ActivityReaderTest, TheNewest200RecordsOfTheStateSkippingOversizeAndBadOnes) {
  auto db = state(true);
  // One transaction spares a commit per row. It has to be committed before the read, which sees
  // only committed rows.
  ASSERT_TRUE(db.exec("BEGIN"));
  for (int n = 1; n <= 250; ++n) insert(db, connected(n));
  ASSERT_TRUE(db.exec("COMMIT"));
  EXPECT_EQ(names(read_agent_activity(dir.path())), range(250, 51));

  // Too long a record takes no place; one of exactly the limit is read; unparsable rows are skipped.
  std::string exact = connected(251);
  // The record ends in a quote and a brace, so inserting two characters before its end lengthens
  // the client name and keeps the JSON valid.
  exact.insert(exact.size() - 2, std::string(kActivityRecordSizeLimit - exact.size(), 'x'));
  insert(db, exact);
  // A trailing space is legal JSON, so only the length can rule this row out.
  insert(db, exact + std::string(1, ' '));  // 16385 bytes
  insert(db, R"({"schema_version":2,"at":"yesterday","kind":"connected"})");
  insert(db, "not json");
  insert(db, recovery());
  const auto entries = read_agent_activity(dir.path());
  // The 200 places go to the recovery, the two bad rows, c251 and the 196 rows c250 to c55. Had
  // the oversize row taken a place too, 197 entries would be left.
  ASSERT_EQ(entries.size(), 198U);  // 200 rows taken, the two unparsable ones dropped
  EXPECT_EQ(name_of(entries[0]), "recovery");
  EXPECT_EQ(name_of(entries[1]).substr(0, 4), "c251");
  EXPECT_EQ(name_of(entries[2]), "c250");
}

TEST_F(ActivityReaderTest, StateRecordsThenTheLegacyFilesLastRecords) {
  auto db = state(true);
  ASSERT_TRUE(db.exec("BEGIN"));
  for (int n = 1; n <= 150; ++n) insert(db, connected(n));
  ASSERT_TRUE(db.exec("COMMIT"));
  std::string events;
  for (int n = 1001; n <= 1100; ++n) events += (events.empty() ? "" : ",") + connected(n);
  write(legacy_file(), R"({"events":[)" + events + "]}");
  auto expected = range(150, 1);
  // The 150 database rows leave 50 of the 200 places, filled by c1100 down to c1051.
  for (const auto& name : range(1100, 1051)) expected.push_back(name);
  EXPECT_EQ(names(read_agent_activity(dir.path())), expected);

  // One bad record, or no events, adds nothing.
  for (const std::string& text : {R"({"events":[)" + connected(1) + R"(,{"kind":"login"}]})",
                                  std::string(R"({"x":1})"), std::string(R"({"events":[]} trailing)")}) {
    // The legacy file is taken whole or not at all: the unknown kind "login" also costs the valid
    // c1 beside it.
    write(legacy_file(), text);
    EXPECT_EQ(read_agent_activity(dir.path()).size(), 150U) << text;
  }
}

TEST_F(ActivityReaderTest, WithoutContinuityTheExportIsReadFromItsEnd) {
  state(false);
  std::string text = connected(1);  // no newline before the first line
  for (int n = 2; n <= 300; ++n) {
    text += "\n" + connected(n);
    // The blank, oversize and broken lines take no places here, so 200 names still come back, c300
    // to c101. In the database an unparsable row does use one up.
    if (n == 290) text += "\n\n" + std::string(kActivityRecordSizeLimit + 1, 'x') + "\n{broken";
  }
  write(export_file(), text);  // and none after the last
  EXPECT_EQ(names(read_agent_activity(dir.path())), range(300, 101));

  write(export_file(), connected(1) + "\n" + connected(2) + "\n");
  EXPECT_EQ(names(read_agent_activity(dir.path())), (std::vector<std::string>{"c2", "c1"}));
  write(export_file(), "");
  EXPECT_TRUE(read_agent_activity(dir.path()).empty());
}

TEST_F(ActivityReaderTest, TimesAreKeptAsWrittenForTheRowsToConvert) {
  state(false);
  // This record has no schema_version and is still accepted.
  write(export_file(), R"({"at":"2025-03-04T12:00:00+02:00","kind":"tool_call","tool":"t","ok":true})"
                       "\n");
  const auto entries = read_agent_activity(dir.path());
  ASSERT_EQ(entries.size(), 1U);
  EXPECT_EQ(entries[0].at, "2025-03-04T12:00:00+02:00");
}

// The server appends under an exclusive lock; the reader's shared lock waits it out.
TEST_F(ActivityReaderTest, AReadWaitsWhileAnotherProcessHoldsTheExportLock) {
  // The returned handle is dropped at once, so the test carries no open database connection across
  // the fork.
  state(false);
  write(export_file(), connected(1) + "\n");
  // The first pipe tells the parent that the lock is held, the second tells the child to append.
  int locked[2], go[2];
  ASSERT_EQ(pipe(locked), 0);
  ASSERT_EQ(pipe(go), 0);
  const pid_t child = fork();
  if (child == 0) {
    // A flock belongs to the open file description, so the child opens the export for itself. It
    // leaves through _exit, which skips the test program's own clean-up.
    const int fd = ::open(export_file().c_str(), O_WRONLY | O_APPEND);
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) _exit(1);
    char byte = 1;
    if (::write(locked[1], &byte, 1) != 1 || ::read(go[0], &byte, 1) != 1) _exit(1);
    const std::string line = connected(2) + "\n";
    if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) _exit(1);
    _exit(0);  // the lock goes with the process
  }
  char byte = 0;
  ASSERT_EQ(::read(locked[0], &byte, 1), 1);
  auto reading = std::async(std::launch::async, [&] { return read_agent_activity(dir.path()); });
  // Wait until the kernel lists our shared request as blocked behind the child's lock.
  bool blocked = false;
  // Up to 1000 looks, 10 ms apart, give the reader about ten seconds to reach the lock.
  for (int i = 0; i < 1000 && !blocked; ++i) {
    std::ifstream locks("/proc/locks");
    for (std::string line; std::getline(locks, line);)
      blocked = blocked || line.find("-> FLOCK") != std::string::npos;
    if (!blocked) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // An EXPECT lets the test go on to release the child. Returning here would block in the future's
  // destructor, which waits for the read.
  EXPECT_TRUE(blocked);
  ASSERT_EQ(::write(go[1], &byte, 1), 1);
  // c2 was written only after the reader had queued for the lock, so its presence shows that the
  // read waited.
  EXPECT_EQ(names(reading.get()), (std::vector<std::string>{"c2", "c1"}));
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_EQ(status, 0);
  for (int fd : {locked[0], locked[1], go[0], go[1]}) ::close(fd);
}

}  // namespace
}  // namespace kelvanto::mcp
