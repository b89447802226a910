// The three write tools through the real server: access states, target and patch checks, what
// lands in the queue and the audit, and two servers staging at once.

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "kelvanto/mcp/proposal_queue.hpp"
#include "tool_router_test_support.hpp"

namespace kelvanto::mcp::testing {
namespace {

// Runs the write tools on a fresh copy of the people-vault fixture and then reads back the files
// the calls left in it. Replies, queue and audit are checked against each other: the proposal_id
// in a reply must be the id of a queue entry, and that entry's audit_commit must equal the
// proposal_commit of its tool_call record. Refusals are checked from the other side, by the queue
// file not existing or keeping its bytes. start() sends initialize before any tool call, because
// the client name given there is the one queue entries carry.
const std::string kPricingId = "01JP4A00000000000000000001";
// Compared as part of the whole reply, so a change of wording in the server must be made here too.
const std::string kStagedMessage =
    "Staged for review. Not saved yet \u2014 the app will ask the user to confirm before anything changes.";

// The complete success reply, not a subset: tests compare it with ==, so a key added to or dropped
// from the server's answer fails them.
Json staged(const std::string& id) {
  return Json{{"applied", false},  {"message", kStagedMessage},     {"ok", true},
              {"proposal_id", id}, {"requires_confirmation", true}, {"staged", true}};
}

// The test framework builds a new fixture object for each test, so no queue or audit carries over
// from one test to the next. Servers started within one test share the same vault.
class ProposalStaging : public ::testing::Test {
 protected:
  void SetUp() override { vault_ = copy_fixture_vault("people-vault", temp_.path()); }
  // Default access must let the write tools stage, since the tests that expect success call
  // start() without arguments. A second call gives another server on the same vault, which the
  // concurrent test uses.
  std::unique_ptr<ToolServer> start(const Access& access = {}) {
    auto server = std::make_unique<ToolServer>(temp_.path(), vault_, access);
    server->rpc("initialize", Json{{"clientInfo", {{"name", "Test Agent"}}}});
    return server;
  }
  // A queue that cannot be read is reported as a failure but still returns an empty list. Callers
  // that index into the result therefore assert its size first, which stops the test before an
  // out-of-range access.
  std::vector<AgentProposal> queue() const {
    auto read = read_proposal_queue(vault_);
    EXPECT_TRUE(read) << (read ? "" : read.error().message());
    return read ? read->proposals : std::vector<AgentProposal>{};
  }
  // Parses every line of the export, so one malformed line throws and fails the test instead of
  // being passed over.
  std::vector<Json> audit_records() const {
    std::vector<Json> out;
    for (const auto& line : split_lines(read_file(vault_ / ".kelvanto" / "agent-access-audit.jsonl"))) {
      out.push_back(Json::parse(line));
    }
    return out;
  }

  TempDir temp_;
  std::filesystem::path vault_;
};

TEST_F(ProposalStaging, EachToolStagesOnePreparedEntryLinkedToItsAuditRecord) {
  auto server = start();
  // The meeting id arrives with a leading space, the kelvanto:meeting/ prefix and a trailing tab,
  // yet the stored target below is the bare id. The unknown "extra" argument is tolerated at this
  // level, unlike an unknown field inside the patch.
  auto item = server->call("propose_action_item_update",
                           {{"meeting_id", " kelvanto:meeting/" + kPricingId + "\t"},
                            {"action_item_id", "ai-0002"},
                            {"patch", {{"text", "  Ship it  "}, {"due", {"Fri", "Mon"}}}},
                            {"extra", 1}});
  ASSERT_FALSE(item.is_error) << item.text;
  auto person = server->call("propose_person_update", {{"slug", "kelvanto:person/ana-souza"},
                                                       {"patch", {{"role", "CTO"}, {"phone", "+1 555"}}}});
  // Tags are sent as one plain string here; the file check further down shows that it is stored as
  // a string and not turned into a one-element array.
  auto meeting =
      server->call("propose_meeting_metadata_update",
                   {{"meeting_id", kPricingId}, {"patch", {{"title", "Pricing"}, {"tags", "pricing"}}}});
  const std::string ids[] = {item.value.at("proposal_id"), person.value.at("proposal_id"),
                             meeting.value.at("proposal_id")};
  EXPECT_EQ(item.value, staged(ids[0]));
  EXPECT_EQ(person.value, staged(ids[1]));
  EXPECT_EQ(meeting.value, staged(ids[2]));

  auto entries = queue();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].target, ProposalTarget(ActionItemUpdate{kPricingId, "ai-0002"}));
  EXPECT_EQ(entries[1].target, ProposalTarget(PersonUpdate{"ana-souza"}));
  EXPECT_EQ(entries[2].target, ProposalTarget(MeetingMetadataUpdate{kPricingId}));
  // The raw text is searched because the layout and the untouched values matter. The call gave
  // text before due, but the file holds due first, and the blanks around "Ship it" survive
  // although those around the meeting id did not.
  const std::string text = read_file(proposal_queue_path(vault_));
  EXPECT_NE(text.find("\"patch\": {\n        \"due\": [\n          \"Fri\",\n          \"Mon\"\n        ],\n"
                      "        \"text\": \"  Ship it  \"\n      }"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\"tags\": \"pricing\""), std::string::npos);

  // Other kinds of record, such as the one for the connection, are skipped. A tool_call without
  // proposal_commit yields an empty string, so a missing link shows up as a mismatch below and not
  // as an exception.
  std::vector<std::string> commits;
  for (const auto& record : audit_records()) {
    if (record.value("kind", "") == "tool_call") commits.push_back(record.value("proposal_commit", ""));
  }
  ASSERT_EQ(commits.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    // Replies, queue entries and tool_call records are matched by position, which works because
    // one server handled the three calls one after another.
    EXPECT_EQ(entries[i].id, ids[i]);
    EXPECT_EQ(entries[i].status, ProposalStatus::prepared);
    EXPECT_EQ(entries[i].client_name, "Test Agent");
    EXPECT_EQ(commits[i], *entries[i].audit_commit);
    // The id that links an entry to the audit is separate from the proposal's own id; using one
    // for the other would break the link.
    EXPECT_NE(*entries[i].audit_commit, entries[i].id);
  }
}

TEST_F(ProposalStaging, ReadOnlyAndForcedPolicyRefuseBeforeLookingAtArguments) {
  // The first access is refused by its read_only mode alone. The second has the read_write mode
  // but is overruled by the forced policy in its last value.
  for (const Access& access : {Access{true, "read_only", false}, Access{true, "read_write", true}}) {
    auto server = start(access);
    for (const std::string name :
         {"propose_action_item_update", "propose_person_update", "propose_meeting_metadata_update"}) {
      // An array is not a valid argument object and would otherwise be answered with a "missing
      // string argument" message. Getting the policy message instead shows that access is checked
      // first.
      auto reply = server->call(name, Json::array());
      EXPECT_TRUE(reply.is_error);
      EXPECT_EQ(reply.value,
                failure("\"" + name +
                        "\" is a write tool and write mode is not enabled; agent access is read-only"));
    }
  }
  EXPECT_FALSE(std::filesystem::exists(proposal_queue_path(vault_)));
  // Refused calls leave no queue file, but those that are recorded in the audit must carry the
  // policy class.
  for (const auto& record : audit_records()) {
    if (record.value("kind", "") == "tool_call") {
      EXPECT_EQ(record.at("error_class"), "policy_denied");
    }
  }
}

TEST_F(ProposalStaging, PolicyForcedWhileRunningStopsTheNextCall) {
  auto server = start();
  const Json arguments = {{"slug", "ana-souza"}, {"patch", {{"role", "CTO"}}}};
  // This call succeeds with the same arguments as the refused one below, so the later refusal can
  // only come from the policy. The running server must pick up the change without a restart, and
  // the entry staged earlier stays in the queue.
  EXPECT_FALSE(server->call("propose_person_update", arguments).is_error);
  server->set_forced_read_only(true);
  EXPECT_TRUE(server->call("propose_person_update", arguments).is_error);
  EXPECT_EQ(queue().size(), 1u);
}

// The rows also fix the order of the checks: string arguments, then the meeting or contact, then
// the patch. A meeting id of "NOPE" with a numeric action_item_id reports the argument, not the
// meeting, and slug "nobody" without a patch reports the contact. An empty action_item_id still
// gets as far as the patch error.
TEST_F(ProposalStaging, TargetAndPatchFaultsGiveTheirMessagesAndStageNothing) {
  // A file outside the contacts folder that a slug with a path in it could otherwise reach.
  write_file(vault_ / "meetings" / "x.md",
             "---\nname: X\ncreated_at: 2025-01-01T00:00:00Z\n"
             "updated_at: 2025-01-01T00:00:00Z\n---\n");
  auto server = start();
  const std::string item = "propose_action_item_update";
  const std::string person = "propose_person_update";
  const std::string meeting = "propose_meeting_metadata_update";
  // Valid for meetings, so in the meeting rows that use it only the target can be at fault.
  const Json ok_patch = {{"title", "T"}};
  // Exactly at the limit by itself. The row that puts a space on each side sends 202 characters
  // and is refused, so length is counted before any trimming.
  const std::string a200(200, 'a');
  // One character over the limit of 200, though 402 bytes in UTF-8.
  std::string e201;
  for (int i = 0; i < 201; ++i) e201 += "\u00e9";
  // Strings with an embedded NUL are built with an explicit length, such as 18 for the slug,
  // because the plain constructor would stop at the NUL and send a valid slug. The message must
  // echo the whole value. Blank means Unicode blank too: a title of spaces around U+3000 counts as
  // empty, and U+0085 counts as a control character.
  const struct {
    std::string tool;
    Json arguments;
    std::string message;
  } cases[] = {
      {item, Json::array(), "missing string argument \"meeting_id\""},
      {item, {{"meeting_id", 5}}, "missing string argument \"meeting_id\""},
      {item, {{"meeting_id", kPricingId}}, "missing string argument \"action_item_id\""},
      {item, {{"meeting_id", "NOPE"}, {"action_item_id", 1}}, "missing string argument \"action_item_id\""},
      {item, {{"meeting_id", "NOPE"}, {"action_item_id", "x"}}, "no meeting with id \"NOPE\""},
      {meeting, {{"meeting_id", "kelvanto:meeting/"}, {"patch", ok_patch}}, "no meeting with id \"\""},
      {meeting,
       {{"meeting_id", "KELVANTO:MEETING/" + kPricingId}, {"patch", ok_patch}},
       "no meeting with id \"KELVANTO:MEETING/" + kPricingId + "\""},
      {meeting,
       {{"meeting_id", kPricingId + std::string(1, '\0')}, {"patch", ok_patch}},
       "no meeting with id \"" + kPricingId + std::string(1, '\0') + "\""},
      {person, {{"patch", ok_patch}}, "missing string argument \"slug\""},
      {person, {{"slug", "nobody"}}, "no contact with slug \"nobody\""},
      {person, {{"slug", "../meetings/x"}}, "no contact with slug \"../meetings/x\""},
      {person, {{"slug", "Kelvanto:person/ana-souza"}}, "no contact with slug \"Kelvanto:person/ana-souza\""},
      {person,
       {{"slug", std::string("ana-souza\0/../../x", 18)}},
       "no contact with slug \"" + std::string("ana-souza\0/../../x", 18) + "\""},
      {meeting, {{"meeting_id", kPricingId}}, "missing object argument \"patch\""},
      {meeting, {{"meeting_id", kPricingId}, {"patch", nullptr}}, "\"patch\" must be a JSON object"},
      {meeting, {{"meeting_id", kPricingId}, {"patch", Json::array()}}, "\"patch\" must be a JSON object"},
      {meeting, {{"meeting_id", kPricingId}, {"patch", Json::object()}}, "\"patch\" must not be empty"},
      {meeting,
       {{"meeting_id", kPricingId}, {"patch", {{"title", ""}, {"owner", "x"}}}},
       "\"owner\" is not a writable field; allowed: title, tags"},
      {item,
       {{"meeting_id", kPricingId}, {"action_item_id", ""}, {"patch", {{"status", "done"}}}},
       "\"status\" is not a writable field; allowed: text, owner, due"},
      {person,
       {{"slug", "ana-souza"}, {"patch", {{"name", "A"}}}},
       "\"name\" is not a writable field; allowed: email, company, role, phone"},
      {meeting,
       {{"meeting_id", kPricingId}, {"patch", {{"title", 5}}}},
       "\"title\" must be a string or array of strings"},
      {meeting,
       {{"meeting_id", kPricingId}, {"patch", {{"title", nullptr}}}},
       "\"title\" must be a string or array of strings"},
      {meeting,
       {{"meeting_id", kPricingId}, {"patch", {{"tags", {"a", 1}}}}},
       "\"tags\" must be an array of strings"},
      {meeting, {{"meeting_id", kPricingId}, {"patch", {{"tags", {"a", ""}}}}}, "\"tags\" must not be empty"},
      {meeting,
       {{"meeting_id", kPricingId}, {"patch", {{"title", " \u3000 "}}}},
       "\"title\" must not be empty"},
      {meeting,
       {{"meeting_id", kPricingId}, {"patch", {{"title", e201}}}},
       "\"title\" exceeds 200 characters"},
      {meeting,
       {{"meeting_id", kPricingId}, {"patch", {{"title", " " + a200 + " "}}}},
       "\"title\" exceeds 200 characters"},
      {meeting,
       {{"meeting_id", kPricingId}, {"patch", {{"title", "a\nb"}}}},
       "\"title\" must not contain control characters or newlines"},
      {meeting,
       {{"meeting_id", kPricingId}, {"patch", {{"title", "a\tb"}}}},
       "\"title\" must not contain control characters or newlines"},
      {meeting,
       {{"meeting_id", kPricingId}, {"patch", {{"title", "a\u0085b"}}}},
       "\"title\" must not contain control characters or newlines"},
      {meeting,
       {{"meeting_id", kPricingId}, {"patch", {{"title", std::string("a\0b", 3)}}}},
       "\"title\" must not contain control characters or newlines"},
  };
  // One server answers all the rows in turn, so a refusal must not upset the calls after it. The
  // dumped arguments identify the row that failed.
  for (const auto& c : cases) {
    auto reply = server->call(c.tool, c.arguments);
    EXPECT_TRUE(reply.is_error) << c.arguments.dump();
    EXPECT_EQ(reply.value, failure(c.message)) << c.arguments.dump();
  }
  EXPECT_FALSE(std::filesystem::exists(proposal_queue_path(vault_)));
}

TEST_F(ProposalStaging, LimitsCountCharactersAndValuesAreStoredAsGiven) {
  auto server = start();
  // 200 characters but 400 bytes, so a limit counted in bytes would wrongly refuse this title.
  std::string e200;
  for (int i = 0; i < 200; ++i) e200 += "\u00e9";
  // An empty tags array is accepted, whereas an empty string inside the array is refused in the
  // fault table.
  const Json patches[] = {
      {{"title", e200}},
      {{"tags", Json::array()}},
      {{"title", "  spaced  "}, {"tags", {"a", " b "}}},
  };
  for (const auto& patch : patches) {
    auto reply =
        server->call("propose_meeting_metadata_update", {{"meeting_id", kPricingId}, {"patch", patch}});
    EXPECT_FALSE(reply.is_error) << reply.text;
  }
  // Repeats the first patch exactly. It must get an entry and id of its own, making 3 + 1 = 4
  // entries, so equal proposals are not merged.
  auto twice =
      server->call("propose_meeting_metadata_update", {{"meeting_id", kPricingId}, {"patch", patches[0]}});
  auto entries = queue();
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_NE(entries[0].id, entries[3].id);
  EXPECT_EQ(twice.value.at("proposal_id"), entries[3].id);
  const std::string text = read_file(proposal_queue_path(vault_));
  EXPECT_NE(text.find("\"tags\": []"), std::string::npos);
  EXPECT_NE(text.find("\"title\": \"  spaced  \""), std::string::npos);
  EXPECT_NE(text.find("\" b \""), std::string::npos);
}

TEST_F(ProposalStaging, AnInvalidQueueFailsTheCallAndIsLeftAlone) {
  auto server = start();
  // Written after the server has started, so the fault has to be noticed when the call reads the
  // queue. The text is valid JSON, but its one entry has no fields.
  write_file(proposal_queue_path(vault_), "{\"proposals\": [{}]}");
  auto reply = server->call("propose_person_update", {{"slug", "ana-souza"}, {"patch", {{"role", "CTO"}}}});
  EXPECT_TRUE(reply.is_error);
  // rfind with position 0 can match only at the start, so this is a prefix test that leaves the
  // detail after it open.
  EXPECT_EQ(reply.value.at("error").get<std::string>().rfind(
                "failed to stage proposal: invalid proposal queue: ", 0),
            0u)
      << reply.text;
  // The file must keep its exact bytes; replacing it with a new queue would destroy whatever it
  // held.
  EXPECT_EQ(read_file(proposal_queue_path(vault_)), "{\"proposals\": [{}]}");
  EXPECT_EQ(audit_records().back().at("error_class"), "invalid_request");
}

TEST_F(ProposalStaging, TwoServersStagingAtOnceLoseNothing) {
  constexpr int kCalls = 25;
  auto first = start();
  auto second = start();
  // Each thread appends only to its own vector, so the test needs no lock. They are read after
  // both joins.
  std::vector<std::string> ids[2];
  auto stage = [&](ToolServer& server, int which) {
    for (int i = 0; i < kCalls; ++i) {
      // The role names the server and the call, for example "1-7" for the eighth call of the
      // second server, so no two patches are alike.
      auto reply = server.call(
          "propose_person_update",
          {{"slug", "ana-souza"}, {"patch", {{"role", std::to_string(which) + "-" + std::to_string(i)}}}});
      // Failed calls are merely left out here; the count of 50 after the joins is what exposes
      // them.
      if (!reply.is_error) ids[which].push_back(reply.value.at("proposal_id"));
    }
  };
  std::thread a(stage, std::ref(*first), 0);
  std::thread b(stage, std::ref(*second), 1);
  a.join();
  b.join();
  ASSERT_EQ(ids[0].size() + ids[1].size(), 2u * kCalls);

  auto entries = queue();  // the strict reader: the file is still a valid queue
  ASSERT_EQ(entries.size(), 2u * kCalls);
  // The two servers may interleave in any order, so ids are compared as sets and not by position.
  std::set<std::string> staged_ids(ids[0].begin(), ids[0].end());
  staged_ids.insert(ids[1].begin(), ids[1].end());
  std::set<std::string> queued;
  for (const auto& entry : entries) queued.insert(entry.id);
  EXPECT_EQ(queued, staged_ids);
  // A leftover .tmp file would be the trace of a write that was never completed or cleaned up.
  for (const auto& entry : std::filesystem::directory_iterator(vault_ / ".kelvanto")) {
    EXPECT_NE(entry.path().extension(), ".tmp") << entry.path();
  }
}

}  // namespace
}  // namespace kelvanto::mcp::testing
