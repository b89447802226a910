// The activity audit as the real server keeps it: records, tampering, repair and two servers.

#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "server_process.hpp"
#include "test_support.hpp"

namespace kelvanto::mcp::testing {
namespace {

// Runs the server program on a fresh copy of the basic-vault fixture, in one go when the input is
// known beforehand, or as a live process when a test must act between requests. The evidence lies
// in two places, the JSONL export and the SQLite state database, which have to agree. The
// --recover-audit run doubles as a checker: with nothing to repair it fails with "audit continuity
// is intact", and some tests end on that message as proof that both still match.
const std::string kUnavailable =
    R"({"error":{"code":-32603,"message":"audit_unavailable"},"id":1,"jsonrpc":"2.0"})";

class ServerAudit : public ::testing::Test {
 protected:
  void SetUp() override { vault_ = copy_fixture_vault("basic-vault", temp_.path()); }
  std::vector<std::string> args() const { return {"--vault", vault_.string()}; }
  std::filesystem::path export_path() const { return vault_ / ".kelvanto" / "agent-access-audit.jsonl"; }
  std::vector<nlohmann::json> records() const {
    std::vector<nlohmann::json> out;
    for (const auto& line : split_lines(read_file(export_path()))) out.push_back(nlohmann::json::parse(line));
    return out;
  }
  RunResult recover() const { return run_server({"--vault", vault_.string(), "--recover-audit"}, ""); }

  TempDir temp_;
  std::filesystem::path vault_;
};

TEST_F(ServerAudit, InitializeAndToolCallsAreRecordedButPingsAndNotificationsAreNot) {
  // Six messages go in and five replies come out, because the notification has no id and gets no
  // answer.
  RunResult result = run_server(
      args(),
      std::string(R"({"id":1,"method":"initialize","params":{"clientInfo":{"name":"My Agent"}}})") + "\n" +
          R"({"method":"notifications/initialized"})" + "\n" + R"({"id":2,"method":"ping"})" + "\n" +
          R"({"id":3,"method":"tools/list"})" + "\n" +
          R"({"id":4,"method":"tools/call","params":{"name":"no_such_tool","arguments":{"query":"secret words"}}})" +
          "\n" + R"({"id":5,"method":"initialize","params":{"clientInfo":{"name":" "}}})" + "\n");
  ASSERT_EQ(result.status, 0);
  auto lines = split_lines(result.out);
  ASSERT_EQ(lines.size(), 5u);
  // Access is off: only the capabilities tool is listed.
  auto listed = nlohmann::json::parse(lines[2]);
  ASSERT_EQ(listed["result"]["tools"].size(), 1u);
  EXPECT_EQ(listed["result"]["tools"][0]["name"], "get_kelvanto_capabilities");
  EXPECT_EQ(
      lines[3],
      R"({"id":4,"jsonrpc":"2.0","result":{"content":[{"text":"{\"error\":\"agent access is disabled in Kelvanto settings\",\"ok\":false}","type":"text"}],"isError":true}})");

  auto r = records();
  // Only ids 1, 4 and 5 leave a record; listing the tools is not recorded either.
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0]["kind"], "connected");
  // The name the client gave itself is replaced, and the search further down confirms it appears
  // nowhere in the export.
  EXPECT_EQ(r[0]["client_name"], "local client");
  EXPECT_EQ(r[1]["kind"], "tool_call");
  // The record does not repeat the name that was sent, since a made-up tool name could carry any
  // text. The class is policy_denied because disabled access is reported before the unknown name.
  EXPECT_EQ(r[1]["tool"], "unknown_tool");
  EXPECT_EQ(r[1]["error_class"], "policy_denied");
  EXPECT_FALSE(r[1].contains("request_summary"));
  EXPECT_EQ(read_file(export_path()).find("My Agent"), std::string::npos);
  EXPECT_EQ(read_file(export_path()).find("secret"), std::string::npos);
  // A client name that is only a blank is stored as null.
  EXPECT_TRUE(r[2]["client_name"].is_null());
}

TEST_F(ServerAudit, ShorteningTheExportBehindTheServerRefusesEveryLaterRequest) {
  ServerProcess server(args());
  EXPECT_NE(server.request(R"({"id":1,"method":"initialize"})").find("\"result\""), std::string::npos);
  // Empties the export while the server is running, so the loss must be noticed on the next
  // request and not just at start-up.
  std::filesystem::resize_file(export_path(), 0);
  // Even a ping, which writes no record, is refused. The expected line contains id 1, so every
  // request compared with it has to use that id.
  EXPECT_EQ(server.request(R"({"id":1,"method":"ping"})"), kUnavailable);
  EXPECT_EQ(server.request(R"({"id":1,"method":"initialize"})"), kUnavailable);
  EXPECT_EQ(server.request(R"({"id":1,"method":"tools/list"})"), kUnavailable);
  server.send(R"({"method":"notifications/initialized"})"
              "\n");
  // An unknown method gets the audit error too, so the audit is checked before the method is
  // looked up.
  EXPECT_EQ(server.request(R"({"id":1,"method":"unknown"})"), kUnavailable);
  RunResult rest = server.finish();
  EXPECT_EQ(rest.status, 0);
  // A reply to the notification would have shifted the answers by one and left a line over here.
  EXPECT_EQ(rest.out, "");
}

TEST_F(ServerAudit, DamagedAuditIsRefusedUntilRecoveredFromTheCommandLine) {
  // Creates the audit with a single connected record for the steps below.
  ASSERT_EQ(run_server(args(), R"({"id":1,"method":"initialize"})"
                               "\n")
                .status,
            0);

  // Recovery refuses to touch an audit that is in order, and reports that as a failure with status
  // 1.
  RunResult intact = recover();
  EXPECT_EQ(intact.status, 1);
  EXPECT_EQ(intact.err, "kelvanto-mcp-server: audit recovery failed: audit continuity is intact\n");

  // Well-formed JSON, but never committed by a server, so it counts as an uncommitted tail.
  append_file(export_path(), "{\"kind\":\"connected\",\"at\":\"forged\"}\n");
  RunResult refused = run_server(args(), R"({"id":1,"method":"ping"})"
                                         "\n");
  EXPECT_EQ(refused.out, kUnavailable + "\n");

  RunResult repaired = recover();
  EXPECT_EQ(repaired.status, 0);
  EXPECT_EQ(repaired.err, "kelvanto-mcp-server: recovered audit continuity (uncommitted_tail)\n");
  EXPECT_EQ(repaired.out, "");
  auto r = records();
  // The first connected record plus the recovery record: the appended line has been removed, and
  // the repair itself is on record.
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[1]["kind"], "continuity_recovery");
  EXPECT_EQ(r[1]["discontinuity"], "uncommitted_tail");

  EXPECT_EQ(run_server(args(), R"({"id":1,"method":"ping"})"
                               "\n")
                .out,
            "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{}}\n");
}

TEST_F(ServerAudit, RecoveryOfAVaultNeverServedFails) {
  // No server has run on this copy, so there is no audit to compare; the message differs from the
  // one for an intact audit.
  RunResult result = recover();
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "kelvanto-mcp-server: audit recovery failed: audit continuity is uninitialized\n");
}

// The state database commits through its write-ahead log; a server killed before that log is
// folded back into the database must leave every answered call committed for the next one.
TEST_F(ServerAudit, CallsAnsweredBeforeTheServerIsKilledAreKeptForTheNextServer) {
  const std::filesystem::path state = vault_ / ".kelvanto" / "agent-access-state.sqlite";
  {
    ServerProcess server(args());
    EXPECT_NE(server.request(R"({"id":1,"method":"initialize"})").find("\"result\""), std::string::npos);
    for (int i = 0; i < 3; ++i) {
      EXPECT_NE(
          server.request(R"({"id":2,"method":"tools/call","params":{"name":"get_kelvanto_capabilities"}})")
              .find("\"isError\":false"),
          std::string::npos);
    }
    // Confirms that the write-ahead log is there before the kill; otherwise the test would not
    // exercise the case it is meant for.
    EXPECT_TRUE(std::filesystem::exists(state.string() + "-wal"));
    ::kill(server.pid(), SIGKILL);
  }
  EXPECT_EQ(run_server(args(), R"({"id":1,"method":"ping"})"
                               "\n")
                .out,
            "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{}}\n");
  // One connected record and three tool calls; the ping to the second server adds nothing.
  EXPECT_EQ(records().size(), 4u);
  EXPECT_EQ(sql_column(state, "SELECT count(*) FROM audit_events"), std::vector<std::string>{"4"});
  EXPECT_EQ(recover().err, "kelvanto-mcp-server: audit recovery failed: audit continuity is intact\n");
}

TEST_F(ServerAudit, TwoServersAppendingAtOnceLoseNoRecordAndKeepTheChain) {
  constexpr int kCalls = 150;
  // Each client sends 150 recorded calls alternating with 150 pings, and no initialize, so no
  // connected records enter the counts. That makes 300 replies per client and 300 records for both
  // together.
  auto client = [&](const std::string& tag) {
    std::string input;
    for (int i = 0; i < kCalls; ++i) {
      input += R"({"id":")" + tag + std::to_string(i) +
               R"(","method":"tools/call","params":{"name":"get_kelvanto_capabilities"}})"
               "\n";
      input += R"({"id":"p)" + tag + std::to_string(i) +
               R"(","method":"ping"})"
               "\n";
    }
    return run_server(args(), input);
  };
  ASSERT_EQ(run_server(args(), "").status, 0);  // the first start creates the audit
  RunResult a, b;
  std::thread first([&] { a = client("a"); });
  std::thread second([&] { b = client("b"); });
  first.join();
  second.join();
  for (const RunResult* run : {&a, &b}) {
    EXPECT_EQ(run->status, 0);
    auto lines = split_lines(run->out);
    ASSERT_EQ(lines.size(), 2u * kCalls);
    // Neither server may mistake the other's appends for tampering, which would show as
    // audit_unavailable replies.
    for (const auto& line : lines) EXPECT_EQ(line.find("audit_unavailable"), std::string::npos) << line;
  }
  EXPECT_EQ(records().size(), 2u * kCalls);
  EXPECT_EQ(
      sql_column(vault_ / ".kelvanto" / "agent-access-state.sqlite", "SELECT count(*) FROM audit_events"),
      std::vector<std::string>{std::to_string(2 * kCalls)});
  // The export still matches every committed segment.
  EXPECT_EQ(recover().err, "kelvanto-mcp-server: audit recovery failed: audit continuity is intact\n");
}

}  // namespace
}  // namespace kelvanto::mcp::testing
