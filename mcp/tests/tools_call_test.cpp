// tools/list and tools/call against a table of stand-in tools, with a real audit on disk.

#include "kelvanto/mcp/tools_call.hpp"

#include <gtest/gtest.h>

#include "kelvanto/mcp/message_handler.hpp"
#include "test_support.hpp"

namespace kelvanto::mcp {
namespace {

using testing::append_file;
using testing::read_file;
using testing::split_lines;
using testing::TempDir;
using testing::write_file;

// Feeds request lines to handle_message inside the test process and checks the replies together
// with the audit records they leave. SetUp builds a ToolRegistry of small lambdas, opens an
// AuditStore in a temporary directory and joins both in state_. A test then sets state_.access and
// forced_, sends lines through request() and reads the exported records back with records().
// stand_in adapts a lambda taking context and arguments to the three-argument form a ToolEntry
// holds, ignoring the optional string.
ToolEntry stand_in(std::string name, std::function<ToolOutput(const ToolContext&, const Json&)> run) {
  ToolDefinition definition{name, "The " + name + " tool.",
                            Json{{"type", "object"}, {"properties", Json::object()}}};
  // run is captured by value because the entry is called long after this function has returned.
  return ToolEntry{definition, [run](const ToolContext& context, const Json& arguments,
                                     const std::optional<std::string>&) { return run(context, arguments); }};
}

class ToolsCallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Entries are listed in the order given here. stand_in passes nothing that marks a tool as
    // reading or writing, so the names matter: propose_person_update has to keep a name the code
    // under test treats as a write tool.
    tools_ = ToolRegistry({
        stand_in("search_meetings",
                 [](auto&, auto&) {
                   // The two elements are what the audit record later reports as result_count 2.
                   return ToolOutput{Json{{"meetings", {1, 2}}}, false};
                 }),
        stand_in("get_kelvanto_capabilities",
                 [](auto&, auto&) {
                   return ToolOutput{Json{{"ok", true}}, false};
                 }),
        stand_in("get_meeting",
                 [this](auto&, const Json& arguments) {
                   // Kept so that a test can see what reached the tool, whatever its JSON type.
                   seen_arguments_ = arguments;
                   return tool_error("no meeting with id \"x\"");
                 }),
        stand_in("list_topics",
                 [this](auto&, auto&) {
                   // Someone edits the export while the tool runs.
                   append_file(audit_export_path(temp_.path()), "x");
                   // The tool itself succeeds, so the error its caller receives comes from the
                   // audit alone.
                   return ToolOutput{Json{{"topics", Json::array()}}, false};
                 }),
        stand_in(
            "propose_person_update",
            [this](auto&, auto&) {
              // Stages two proposals, of which P1 alone has an audit_commit. The returned
              // proposal_id picks P1, and its COMMIT1 must turn up as proposal_commit in the
              // record of the call.
              write_file(
                  temp_.path() / ".kelvanto" / "agent-proposals.json",
                  R"({"schema_version":2,"proposals":[{"id":"P1","audit_commit":"COMMIT1"},{"id":"P2"}]})");
              return ToolOutput{Json{{"proposal_id", "P1"}, {"ok", true}}, false};
            }),
    });
    auto audit = AuditStore::open(temp_.path());
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs on a state
    // without an audit.
    ASSERT_TRUE(audit);
    state_.audit = std::move(*audit);
    state_.vault = ServerVault{temp_.path()};
    state_.tools = &tools_;
    // A function and not a copied flag, so changing forced_ between two requests affects the next
    // one.
    state_.read_only_forced = [this] { return forced_; };
  }

  // Returns a null Json when the handler gives no reply. A test that must tell the two apart calls
  // handle_message itself.
  Json request(const std::string& line) {
    auto reply = handle_message(state_, line);
    return reply ? Json::parse(*reply) : Json();
  }
  // Reads the export anew at each call, one JSON record per line with the oldest first.
  std::vector<Json> records() const {
    std::vector<Json> out;
    for (const auto& line : split_lines(read_file(audit_export_path(temp_.path())))) {
      out.push_back(nlohmann::ordered_json::parse(line));
    }
    return out;
  }
  std::vector<std::string> listed() {
    std::vector<std::string> names;
    Json reply = request(R"({"id":1,"method":"tools/list"})");
    for (const auto& tool : reply["result"]["tools"]) {
      names.push_back(tool["name"]);
    }
    return names;
  }

  // Members are destroyed in reverse order, so state_ goes before the registry it points to and
  // before the directory its audit store lives in.
  TempDir temp_;
  ToolRegistry tools_;
  ServerState state_;
  bool forced_ = false;
  Json seen_arguments_;
};

TEST_F(ToolsCallTest, ListedToolsFollowAccessModeAndPolicy) {
  struct Case {
    bool enabled;
    AgentAccessMode mode;
    bool forced;
    std::vector<std::string> names;
  };
  const std::vector<std::string> reads = {"search_meetings", "get_kelvanto_capabilities", "get_meeting",
                                          "list_topics"};
  std::vector<std::string> all = reads;
  all.push_back("propose_person_update");
  const std::vector<Case> cases = {
      {false, AgentAccessMode::read_write, false, {"get_kelvanto_capabilities"}},
      {true, AgentAccessMode::read_only, false, reads},
      {true, AgentAccessMode::read_write, false, all},
      {true, AgentAccessMode::read_write, true, reads},
  };
  // The cases share one state_, so the listing must follow the access and policy of the moment and
  // keep nothing from the previous case.
  for (const auto& c : cases) {
    state_.access = {c.enabled, c.mode};
    forced_ = c.forced;
    EXPECT_EQ(listed(), c.names);
  }
  // Still runs under the last case, forced read-only, where search_meetings remains the first
  // entry.
  auto tool = request(R"({"id":1,"method":"tools/list"})")["result"]["tools"][0];
  EXPECT_EQ(
      tool.dump(),
      R"({"description":"The search_meetings tool.","inputSchema":{"properties":{},"type":"object"},"name":"search_meetings"})");
}

TEST_F(ToolsCallTest, EveryRoutedCallLeavesOneRecordAndAnEnvelope) {
  state_.access = {true, AgentAccessMode::read_write};
  // The blank name is kept as sent in state_.client_name, but the audit treats it as no name: r[0]
  // and r[1] have a null client_name.
  request(R"({"id":0,"method":"initialize","params":{"clientInfo":{"name":"  "}}})");
  EXPECT_EQ(state_.client_name, "  ");

  Json ok = request(
      R"({"id":1,"method":"tools/call","params":{"name":"search_meetings","arguments":{"query":"q","limit":3}}})");
  EXPECT_EQ(ok["result"].dump(),
            R"({"content":[{"text":"{\"meetings\":[1,2]}","type":"text"}],"isError":false})");

  // Arguments that aren't an object are handed to the tool unchanged.
  Json failed =
      request(R"({"id":2,"method":"tools/call","params":{"name":"get_meeting","arguments":"just text"}})");
  EXPECT_EQ(failed["result"]["isError"], true);
  EXPECT_EQ(seen_arguments_, "just text");

  // A second initialize replaces the client name for the calls after it and leaves its own
  // "connected" record. The audit writes "local client" for it, not the name "Agent".
  request(R"({"id":3,"method":"initialize","params":{"clientInfo":{"name":"Agent"}}})");
  Json staged = request(
      R"({"id":4,"method":"tools/call","params":{"name":"propose_person_update","arguments":{"slug":"ann","patch":{"role":"x"}}}})");
  EXPECT_EQ(staged["result"]["isError"], false);

  Json unknown = request(R"({"id":5,"method":"tools/call","params":{"name":"propose_unknown"}})");
  EXPECT_EQ(unknown["result"]["content"][0]["text"],
            R"({"error":"unknown tool \"propose_unknown\"","ok":false})");

  auto r = records();
  // Two initialize requests and four tool calls make six records; the failed call and the unknown
  // tool count as well.
  ASSERT_EQ(r.size(), 6u);
  // Drops the time, which differs from run to run. The record is taken by value, so r itself keeps
  // its fields.
  auto without_time = [](Json record) {
    record.erase("at");
    return record.dump();
  };
  EXPECT_EQ(without_time(r[0]), R"({"client_name":null,"kind":"connected","schema_version":2})");
  // The summary gives the names of the argument fields and the value of limit, but not the query
  // text "q".
  EXPECT_EQ(
      without_time(r[1]),
      R"({"client_name":null,"kind":"tool_call","ok":true,"request_summary":"fields=query limit=3","result_count":2,"schema_version":2,"tool":"search_meetings"})");
  // A failed call has an error_class and neither a request_summary nor a result_count.
  EXPECT_EQ(
      without_time(r[2]),
      R"({"client_name":null,"error_class":"not_found","kind":"tool_call","ok":false,"schema_version":2,"tool":"get_meeting"})");
  EXPECT_EQ(without_time(r[3]), R"({"client_name":"local client","kind":"connected","schema_version":2})");
  // For a write, the field names inside patch are listed separately. The values "ann" and "x"
  // don't appear in the record.
  EXPECT_EQ(
      without_time(r[4]),
      R"({"client_name":"local client","kind":"tool_call","ok":true,"proposal_commit":"COMMIT1","request_summary":"fields=slug patch_fields=role","schema_version":2,"tool":"propose_person_update"})");
  EXPECT_EQ(r[4]["proposal_commit"], "COMMIT1");
  EXPECT_FALSE(r[4].contains("result_count"));
  // The reply quotes the requested name back, while the record puts the fixed word "unknown_tool"
  // in place of "propose_unknown", so text chosen by the caller stays out of the audit.
  EXPECT_EQ(
      without_time(r[5]),
      R"({"client_name":"local client","error_class":"unknown_tool","kind":"tool_call","ok":false,"schema_version":2,"tool":"unknown_tool"})");
}

TEST_F(ToolsCallTest, WriteToolIsRefusedWhenPolicyForcesReadOnly) {
  // The settings allow writing, so the refusal can come from the policy hook alone.
  state_.access = {true, AgentAccessMode::read_write};
  forced_ = true;
  Json refused =
      request(R"({"id":1,"method":"tools/call","params":{"name":"propose_person_update","arguments":{}}})");
  EXPECT_EQ(
      refused["result"]["content"][0]["text"],
      R"({"error":"\"propose_person_update\" is a write tool and write mode is not enabled; agent access is read-only","ok":false})");
  EXPECT_EQ(records().back()["error_class"], "policy_denied");
  EXPECT_FALSE(std::filesystem::exists(temp_.path() / ".kelvanto" / "agent-proposals.json"));
}

TEST_F(ToolsCallTest, BadParamsAreRefusedWithoutTouchingTheAudit) {
  // The four cases are no params at all, an array, a name that isn't a string, and an object
  // without a name. They share one message.
  for (const char* params :
       {"", R"(,"params":[])", R"(,"params":{"name":5})", R"(,"params":{"arguments":{}})"}) {
    Json reply = request(std::string(R"({"id":1,"method":"tools/call")") + params + "}");
    EXPECT_EQ(reply["error"].dump(), R"({"code":-32602,"message":"missing \"name\""})") << params;
  }
  // These are protocol errors, not tool results with isError, and they leave no record. An unknown
  // but well-formed name does leave one.
  EXPECT_EQ(read_file(audit_export_path(temp_.path())), "");
}

TEST_F(ToolsCallTest, OutputIsWithheldWhenItsRecordCannotBeWritten) {
  state_.access = {true, AgentAccessMode::read_only};
  // The tool has already run when its record fails, so the handler must drop the finished output
  // and answer with an error that carries no topics.
  Json reply = request(R"({"id":1,"method":"tools/call","params":{"name":"list_topics"}})");
  EXPECT_EQ(reply.dump(),
            R"({"error":{"code":-32603,"message":"audit_unavailable"},"id":1,"jsonrpc":"2.0"})");
  // From now on nothing is served, not even initialize; notifications still get no reply.
  EXPECT_EQ(request(R"({"id":2,"method":"initialize"})")["error"]["message"], "audit_unavailable");
  // A tool name in the method's place gets the same answer, so the audit state is checked before
  // the method is judged.
  EXPECT_EQ(request(R"({"id":3,"method":"search_meetings"})")["error"]["message"], "audit_unavailable");
  EXPECT_EQ(handle_message(state_, R"({"method":"notifications/initialized"})"), std::nullopt);
}

}  // namespace
}  // namespace kelvanto::mcp
