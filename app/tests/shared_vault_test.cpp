// One vault used at once by the desktop program and by the agent servers that agent tools start
// for themselves, often several at the same moment: every program opens it (creating or migrating
// the index), answers, and reads a note that another renames, without tripping over the others.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <csignal>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../../vault/tests/previous_schema.hpp"
#include "program_harness.hpp"
#include "server_process.hpp"

namespace kelvanto::app::testing {
namespace {

namespace fs = std::filesystem;
using mcp::testing::RunResult;
using mcp::testing::ServerProcess;

// The front matter in make_vault takes the id from here, but write_previous_schema_index repeats
// it as a literal in its SQL, so a change must be made in both or the old index would describe
// another note.
constexpr const char* kSharedNoteId = "01HF7YAT000000000000000001";
// Written to vault.json by make_vault and used by the migration test as the name of the folder
// that holds the index. The two must agree, or the prepared old index would lie outside the place
// that belongs to this vault.
constexpr const char* kSharedVaultId = "01HF7YAT0000000000000000VA";
// An even number splits the servers equally in run_servers_at_once: with 16, the eight even ones
// read the note and the eight odd ones propose a change to it.
constexpr int kServersAtOnce = 16;
// Start-up races depend on timing, so each test repeats them. Every round has its own vault and
// data folder, because a second start on the same ones would find the index already made.
constexpr int kStartRounds = 5;

// Programs started at once on one vault and data folder.
class SharedVaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A server that exits early is reported by what it said, not by this process dying on its pipe.
    std::signal(SIGPIPE, SIG_IGN);
    // Write access is needed because half of the servers call a proposing tool. The file has to
    // exist before start_server, which hands its path to each server.
    write_file(dir.path() / "agent-settings.json",
               R"({"agent_access": {"enabled": true, "mode": "read_write"}})");
    // start_server names this file in the environment, so the policy the servers are pointed at is
    // one that does not force them to read only.
    write_file(dir.path() / "policy.json", R"({"force_agent_read_only": false})");
  }

  // A small vault: one note with its side folder, one without.
  fs::path make_vault(const std::string& name, bool with_identity) {
    const fs::path root = dir.path() / name;
    // The transcript path is relative to the note and leads into the folder with the same stem.
    // The title, the start time and the action item match the rows that
    // write_previous_schema_index inserts, so the old index agrees with the file on these.
    write_file(root / "meetings/2026/03/2026-03-10T1400-weekly.md",
               std::string("---\nid: ") + kSharedNoteId +
                   "\ntitle: Weekly\nstarted_at: 2026-03-10T14:00:00Z\n"
                   "transcript: ./2026-03-10T1400-weekly/transcript.json\nparticipants:\n- Ana\n"
                   "action_items:\n- text: Send the deck\n  id: 01HF7YAT00000000000000000A\n---\n\n"
                   "## Summary\n\nBudget.\n\n## My notes\n\nmine\n");
    // Exactly one segment: the renaming test counts the segments in each reply to see that the
    // side folder was followed.
    write_file(
        root / "meetings/2026/03/2026-03-10T1400-weekly/transcript.json",
        R"({"model":"small","source_path":"/rec/audio.flac","source_sample_rate_hz":16000,)"
        R"("source_channels":1,"duration_ms":1000,"created_at":"2026-03-10T14:30:00Z","segments":[{"id":)"
        R"("seg-0","start_ms":0,"end_ms":1000,"text":"hello","speaker":"S1","confidence":0.9}]})");
    write_file(root / "meetings/2026/03/2026-03-12T0900-retro.md",
               "---\nid: 01HF7YAT000000000000000002\ntitle: Retro\nstarted_at: "
               "2026-03-12T09:00:00Z\n---\n\nBody.\n");
    // Without the identity file the vault id is not known beforehand. A test that has to place an
    // index under that id, as the migration test does, therefore asks for the identity.
    if (with_identity) {
      write_file(root / ".kelvanto/vault.json",
                 std::string(R"({"vault_id": ")") + kSharedVaultId +
                     R"(", "schema_version": 1, "created_at": "2026-03-01T00:00:00Z"})");
    }
    return root;
  }

  // The servers take the data folder itself, while start_desktop takes its parent through
  // XDG_DATA_HOME. To make both work on the same index, pass the "ing.kelvanto.app" folder inside
  // that parent here.
  std::unique_ptr<ServerProcess> start_server(const fs::path& vault, const fs::path& data_dir) {
    return std::make_unique<ServerProcess>(
        std::vector<std::string>{"--vault", vault.string(), "--data-dir", data_dir.string(),
                                 "--settings-path", (dir.path() / "agent-settings.json").string()},
        std::map<std::string, std::optional<std::string>>{
            {"KELVANTO_MANAGED_POLICY_FILE", (dir.path() / "policy.json").string()}});
  }

  // HOME lies under the temporary folder too, so the program does not use the home folder of
  // whoever runs the tests.
  std::unique_ptr<Program> start_desktop(const fs::path& vault, const fs::path& xdg_data) {
    return std::make_unique<Program>(ProgramEnvironment{{{"XDG_DATA_HOME", xdg_data.string()},
                                                         {"HOME", (dir.path() / "home").string()},
                                                         {"KELVANTO_VAULT", vault.string()},
                                                         {"KELVANTO_LOG", "info"},
                                                         {"TZ", "UTC"}},
                                                        std::nullopt});
  }

  // Starts the servers at once; each sends initialize and one tools/call (half of them read the
  // note, the others stage a proposal on it), then its input ends. Every one answers both and
  // exits cleanly, with nothing on standard error but its ready line.
  void run_servers_at_once(const fs::path& vault, const fs::path& data_dir) {
    // Three separate passes keep the servers overlapping: all are started, then all are written
    // to, and only then is the first one waited for. Folding the passes into one loop would run
    // the servers one after another and test nothing shared.
    std::vector<std::unique_ptr<ServerProcess>> servers;
    for (int i = 0; i < kServersAtOnce; ++i) servers.push_back(start_server(vault, data_dir));
    for (int i = 0; i < kServersAtOnce; ++i) {
      // The number goes into the title, so server 3 proposes "Budget 3" and no two proposals carry
      // the same patch.
      const std::string call =
          i % 2 == 0 ? R"({"name":"get_meeting","arguments":{"id":")" + std::string(kSharedNoteId) + R"("}})"
                     : R"({"name":"propose_meeting_metadata_update","arguments":{"meeting_id":")" +
                           std::string(kSharedNoteId) + R"(","patch":{"title":"Budget )" + std::to_string(i) +
                           R"("}}})";
      try {
        // Both requests go out in one write, one JSON object per line, without waiting for the
        // answer to initialize. The tool call is thus already queued while the server may still be
        // opening the index.
        servers[i]->send(
            R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"clientInfo":{"name":"A"}}})"
            "\n"
            R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":)" +
            call + "}\n");
      } catch (const std::runtime_error&) {
        // Its exit status and standard error below tell why.
      }
    }
    // A failed ASSERT here leaves only this helper: the servers after it go unchecked and the
    // calling test carries on with its next statement.
    for (int i = 0; i < kServersAtOnce; ++i) {
      SCOPED_TRACE("server " + std::to_string(i));
      const RunResult run = servers[i]->finish();
      EXPECT_EQ(run.status, 0) << run.err;
      const auto lines = split_replies(run.out);
      ASSERT_EQ(lines.size(), 2U) << run.out << run.err;
      EXPECT_TRUE(lines[0].contains("result")) << lines[0];
      // This has to stop on failure, since the next line indexes into "result" of a constant JSON
      // value, where a missing key is not allowed.
      ASSERT_TRUE(lines[1].contains("result")) << lines[1];
      EXPECT_EQ(lines[1]["result"]["isError"], false) << lines[1];
      // The search is case-sensitive. "locked" catches SQLite's own "database is locked" even when
      // it is logged below the warning level.
      for (const char* word : {"WARN", "ERROR", "failed", "locked"}) {
        EXPECT_EQ(run.err.find(word), std::string::npos) << run.err;
      }
    }
  }

  // Only text closed by a newline counts as a reply: "{}\n{}\n" gives two entries and "{}\n{}"
  // gives one. A line that is not JSON becomes a discarded value instead of an exception, so it
  // still counts as a line and fails the later check for "result".
  static std::vector<nlohmann::json> split_replies(const std::string& out) {
    std::vector<nlohmann::json> lines;
    std::size_t start = 0;
    for (auto end = out.find('\n'); end != std::string::npos; start = end + 1, end = out.find('\n', start)) {
      lines.push_back(nlohmann::json::parse(out.substr(start, end - start), nullptr, false));
    }
    return lines;
  }

  // As a fixture member it outlives the locals of a test body, so the process handles are
  // destroyed before the folder object they work under.
  TempDir dir;
};

// The index as the version before the last migrations left it: no list columns, no topics, one
// note with its full-text row.
void write_previous_schema_index(const fs::path& path) {
  // SQLite creates a missing database file but not the folders above it.
  fs::create_directories(path.parent_path());
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  // WAL mode is recorded in the database file, so every program that opens it later finds it in
  // that mode. The INSERT statements name no columns, so their values must follow the number and
  // order of columns in kPreviousSchemaTables.
  const std::string sql =
      std::string("PRAGMA journal_mode = WAL;") + vault::testing::kPreviousSchemaTables +
      "INSERT INTO notes VALUES ('01HF7YAT000000000000000001', 'meetings/2026/03/2026-03-10T1400-weekly.md', "
      "'Weekly', '2026-03-10T14:00:00+00:00', NULL, NULL, NULL, NULL, 'h', '2026-03-10 15:00:00', 1, 2);"
      "INSERT INTO action_items VALUES ('01HF7YAT000000000000000001', 0, '01HF7YAT00000000000000000A', "
      "'Send the deck', 'todo', NULL, NULL, NULL, NULL, NULL, NULL);"
      "CREATE VIRTUAL TABLE notes_fts USING fts5(title, body, transcript, tokenize='unicode61 "
      "remove_diacritics 2');"
      "INSERT INTO notes_fts(rowid, title, body, transcript) VALUES (1, 'Weekly', 'Budget.', '');";
  // EXPECT rather than ASSERT, so that the connection is closed even when the SQL fails.
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  // Closing the last connection moves the write-ahead log into the main file, so the programs
  // start from a complete database with no other user.
  sqlite3_close(db);
}

TEST_F(SharedVaultTest, SixteenServersStartAtOnceOnAFreshDataFolder) {
  for (int round = 0; round < kStartRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // A new vault too: its identity, audit state and manifest are made by whichever comes first.
    const fs::path vault = make_vault("vault-" + std::to_string(round), false);
    // The data folder is only named here, not created, so the servers meet with neither a folder
    // nor an index in place.
    run_servers_at_once(vault, dir.path() / ("data-" + std::to_string(round)));
  }
}

TEST_F(SharedVaultTest, ServersAndTheDesktopProgramMigrateAnIndexOfThePreviousVersionAtOnce) {
  for (int round = 0; round < kStartRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const fs::path vault = make_vault("vault-" + std::to_string(round), true);
    const fs::path xdg_data = dir.path() / ("xdg-" + std::to_string(round));
    // This is the folder the desktop program uses beneath its XDG_DATA_HOME. Handing it to the
    // servers as their data folder makes all seventeen processes open one index.
    const fs::path data_dir = xdg_data / "ing.kelvanto.app";
    const fs::path index = data_dir / "index" / kSharedVaultId / "index.sqlite";
    // The old index must be complete before any program starts, otherwise the first one could
    // create a current index and there would be nothing to migrate.
    write_previous_schema_index(index);

    // The bridge is deliberately not awaited yet. Waiting here would let the desktop program
    // finish its start-up before the servers begin, and the migrations would no longer overlap.
    auto desktop = start_desktop(vault, xdg_data);
    run_servers_at_once(vault, data_dir);
    ASSERT_TRUE(desktop->wait_for_bridge()) << desktop->error_output();
    const auto listed = desktop->invoke("list_notes");
    EXPECT_TRUE(listed.contains("ok")) << listed.dump();
    EXPECT_EQ(desktop->invoke("quit_app"), nlohmann::json({{"ok", nullptr}}));
    EXPECT_EQ(desktop->wait_for_exit(), 0) << desktop->error_output();
    // Searched after the exit, so messages from the whole run are covered, shutdown included.
    for (const char* word : {"sqlite", "manifest", "failed to open"}) {
      EXPECT_EQ(desktop->error_output().find(word), std::string::npos) << desktop->error_output();
    }

    // Opened read-only once every program has ended, so the check sees the schema they left and
    // cannot change it.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(index.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* query = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db,
                                 "SELECT count(*) FROM pragma_table_info('notes') WHERE name IN "
                                 "('participants_json', 'tags_json', 'participants_attribution_json')",
                                 -1, &query, nullptr),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_step(query), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(query, 0), 3);
    // The statement goes first, because sqlite3_close refuses a connection that still has an open
    // statement.
    sqlite3_finalize(query);
    sqlite3_close(db);
  }
}

// The desktop program renames one note over and over while two servers read it: each read finds
// the note at one of its names, with the transcript in its side folder.
TEST_F(SharedVaultTest, ServersReadANoteTheDesktopProgramKeepsRenaming) {
  const fs::path vault = make_vault("vault", true);
  const fs::path xdg_data = dir.path() / "xdg";
  auto desktop = start_desktop(vault, xdg_data);
  ASSERT_TRUE(desktop->wait_for_bridge()) << desktop->error_output();

  std::vector<std::unique_ptr<ServerProcess>> servers;
  for (int i = 0; i < 2; ++i) {
    servers.push_back(start_server(vault, xdg_data / "ing.kelvanto.app"));
    // Each server has answered initialize before the renaming starts, so the reader threads send
    // nothing but tool calls.
    servers.back()->request(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})");
  }

  // Even turns set "Budget" and odd turns "Weekly". The note starts as "Weekly", so each of the
  // 200 calls changes the title, and the last one, turn 199, restores it.
  constexpr int kRenames = 200;
  std::atomic<bool> renaming = true;
  std::atomic<int> rename_failures = 0;
  std::thread renamer([&] {
    for (int i = 0; i < kRenames; ++i) {
      const auto renamed = desktop->invoke(
          "rename_note",
          nlohmann::json{{"id", kSharedNoteId}, {"title", i % 2 == 0 ? "Budget" : "Weekly"}}.dump());
      if (!renamed.contains("ok")) ++rename_failures;
    }
    // Set after the last turn whether or not renames failed, since the readers loop until they see
    // it.
    renaming = false;
  });

  std::vector<std::thread> readers;
  // One slot per reader, sized before the threads start and never resized. Each thread writes only
  // its own slot and the test reads them after the joins, so no lock is needed.
  std::vector<int> reads(servers.size(), 0);
  std::vector<std::string> failures(servers.size());
  for (std::size_t s = 0; s < servers.size(); ++s) {
    // The index is captured by value because the loop changes it while the threads run. Everything
    // else captured by reference lives until they are joined.
    readers.emplace_back([&, s] {
      const std::string request =
          R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"get_meeting",)"
          R"("arguments":{"id":")" +
          std::string(kSharedNoteId) + R"(","include_transcript":true}}})";
      // A reader stops at its first bad reply and keeps that text, so the report shows the reply
      // that broke the rule and not a later one.
      while (renaming && failures[s].empty()) {
        const auto reply = nlohmann::json::parse(servers[s]->request(request), nullptr, false);
        ++reads[s];
        // The tool's answer is JSON held as a string inside the JSON-RPC reply, hence the second
        // parse. A reply without a result is kept whole, so that a protocol error shows up in the
        // failure text.
        const auto text = reply.is_object() && reply.contains("result")
                              ? reply["result"]["content"][0]["text"].get<std::string>()
                              : reply.dump();
        const auto meeting = nlohmann::json::parse(text, nullptr, false);
        // Either title is right, as a read may fall before or after a rename. What must hold in
        // both cases is that the note is found together with its single transcript segment.
        const bool found = meeting.is_object() && meeting.value("ok", false) &&
                           (meeting["title"] == "Budget" || meeting["title"] == "Weekly") &&
                           meeting.contains("transcript_segments") &&
                           meeting["transcript_segments"].size() == 1;
        if (!found) failures[s] = text;
      }
    });
  }
  renamer.join();
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(rename_failures, 0);
  for (std::size_t s = 0; s < servers.size(); ++s) {
    EXPECT_EQ(failures[s], "") << "server " << s << " after " << reads[s] << " reads";
    // Without this, a reader that never got a turn would pass with an empty failure text.
    EXPECT_GT(reads[s], 0);
    const RunResult run = servers[s]->finish();
    EXPECT_EQ(run.err.find("WARN"), std::string::npos) << run.err;
  }
  EXPECT_EQ(desktop->invoke("quit_app"), nlohmann::json({{"ok", nullptr}}));
  EXPECT_EQ(desktop->wait_for_exit(), 0) << desktop->error_output();
}

}  // namespace
}  // namespace kelvanto::app::testing
