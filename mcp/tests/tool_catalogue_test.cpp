// What tools/list offers an agent, through the real server.

#include <gtest/gtest.h>

#include "tool_router_test_support.hpp"

namespace kelvanto::mcp::testing {
namespace {

// Starts a server process over a copy of a fixture vault and checks what it answers to tools/list.
// Two tests compare the listed names, first under five access settings and then across a policy
// change made while one server keeps running. The third compares entries as text and walks the
// schemas of the whole listing. The expected names are written in listing order and compared as
// vectors, so moving a tool within the listing fails a test just as adding or dropping one does.
const std::vector<std::string> kReadNames = {"search_meetings",    "get_meeting",
                                             "list_action_items",  "get_action_item",
                                             "list_topics",        "list_decisions",
                                             "list_people",        "get_person",
                                             "list_claims",        "topic_timeline",
                                             "org_mentions",       "get_transcript_segments",
                                             "get_vault_manifest", "get_kelvanto_capabilities"};
// Listed after the read tools when writing is allowed. A new tool belongs in one of these two
// lists and also changes the sizes in the policy test: 14 read names, and 14 + 3 = 17 with
// writing.
const std::vector<std::string> kWriteNames = {"propose_action_item_update", "propose_person_update",
                                              "propose_meeting_metadata_update"};

std::vector<std::string> all_names() {
  auto names = kReadNames;
  names.insert(names.end(), kWriteNames.begin(), kWriteNames.end());
  return names;
}

// temp_ is a member, so it outlives the ToolServer that a test body holds as a local, whose
// process works on files below that directory.
class ToolCatalogue : public ::testing::Test {
 protected:
  std::filesystem::path vault() { return copy_fixture_vault("basic-vault", temp_.path()); }
  TempDir temp_;
};

TEST_F(ToolCatalogue, AccessDecidesWhichToolsAreListed) {
  struct Case {
    Access access;
    std::vector<std::string> names;
  };
  // The fields of an Access are enabled, mode and forced_read_only, in that order. Disabled wins
  // over both others, leaving the one tool that can report the state. A forced read-only policy
  // wins over the mode: {true, "read_write", true} lists the same 14 names as plain read_only.
  const std::vector<Case> cases = {
      {{false, "read_write", false}, {"get_kelvanto_capabilities"}},
      {{false, "read_only", true}, {"get_kelvanto_capabilities"}},
      {{true, "read_only", false}, kReadNames},
      {{true, "read_write", true}, kReadNames},
      {{true, "read_write", false}, all_names()},
  };
  // One vault copy serves the five cases. The ToolServer constructor rewrites settings.json and
  // policy.json before it starts its process, so a case doesn't inherit the access of the one
  // before.
  auto root = vault();
  for (const auto& c : cases) {
    ToolServer server(temp_.path(), root, c.access);
    EXPECT_EQ(server.listed_names(), c.names) << c.access.enabled << " " << c.access.mode;
  }
}

TEST_F(ToolCatalogue, PolicyIsReadForEveryListing) {
  // The default Access is enabled, read_write and not forced, so the count starts at the full 17.
  ToolServer server(temp_.path(), vault());
  EXPECT_EQ(server.listed_names().size(), 17u);
  // Rewrites policy.json under the running process, which has to notice without a restart. Going
  // back to 17 afterwards shows that the restriction is lifted again and not latched once seen.
  server.set_forced_read_only(true);
  EXPECT_EQ(server.listed_names().size(), 14u);
  server.set_forced_read_only(false);
  EXPECT_EQ(server.listed_names().size(), 17u);
}

// The compared text is produced by parsing the reply and dumping it again. Json objects keep their
// keys sorted, so the literals below must list keys alphabetically at every level, for instance
// additionalProperties, properties, required, type. Arrays keep the order the server sent, which
// is why the order inside "required" is checked too.
TEST_F(ToolCatalogue, EntriesAreWrittenExactlyWithSortedKeysAndRequiredInOrder) {
  ToolServer server(temp_.path(), vault());
  Json listed = server.rpc("tools/list").at("result");
  ASSERT_EQ(listed.size(), 1u);  // no pagination cursor
  std::map<std::string, std::string> written;
  // A tool missing from the listing reads back as an empty string through operator[], so its
  // comparison below fails and shows the whole expected entry.
  for (const auto& tool : listed.at("tools")) written[tool.at("name")] = tool.dump();

  EXPECT_EQ(
      written["search_meetings"],
      R"({"description":"Search meetings by free-text query and/or filter by date range and participants. Returns meeting rows with stable ids and vault-relative paths.","inputSchema":{"additionalProperties":false,"properties":{"from":{"description":"Start bound, YYYY-MM-DD or RFC3339 (inclusive).","type":"string"},"limit":{"description":"Max rows (default 25).","maximum":100,"minimum":1,"type":"integer"},"people":{"description":"Participant name substrings; a meeting matches if any participant contains any entry.","items":{"type":"string"},"type":"array"},"query":{"description":"Free-text keyword query (FTS5). Omit to just filter/list.","type":"string"},"to":{"description":"End bound, YYYY-MM-DD or RFC3339 (inclusive).","type":"string"}},"type":"object"},"name":"search_meetings"})");
  EXPECT_EQ(
      written["get_kelvanto_capabilities"],
      R"({"description":"Discover the current agent-access mode, transport, whether write tools are enabled, and the available tool groups. Always callable, even when agent access is otherwise disabled — the one way to learn that it's off.","inputSchema":{"additionalProperties":false,"properties":{},"type":"object"},"name":"get_kelvanto_capabilities"})");
  // The nested patch object is closed by its own additionalProperties and has no "required" list,
  // so the schema asks for a patch but not for a particular field in it.
  EXPECT_EQ(
      written["propose_action_item_update"],
      R"({"description":"Propose a change to one action item's text/owner/due. Stages a proposal for in-app user confirmation — never applied directly.","inputSchema":{"additionalProperties":false,"properties":{"action_item_id":{"description":"From list_action_items: stable ULID for schema-v2 items, or the legacy ai-NNNN fallback.","type":"string"},"meeting_id":{"type":"string"},"patch":{"additionalProperties":false,"properties":{"due":{"type":"string"},"owner":{"type":"string"},"text":{"type":"string"}},"type":"object"}},"required":["meeting_id","action_item_id","patch"],"type":"object"},"name":"propose_action_item_update"})");
  EXPECT_EQ(
      written["get_meeting"],
      R"({"description":"Read one meeting's summary, action items, decisions, tags, participants, generated chapters, and manual notes by id. Optionally include transcript segments and/or the vault-relative audio path.","inputSchema":{"additionalProperties":false,"properties":{"id":{"description":"Meeting id (\"kelvanto:meeting/<ulid>\" or bare ulid).","type":"string"},"include_audio_path":{"description":"Include the vault-relative audio path (default false).","type":"boolean"},"include_transcript":{"description":"Include transcript segments inline (default false).","type":"boolean"}},"required":["id"],"type":"object"},"name":"get_meeting"})");
  EXPECT_EQ(
      written["propose_meeting_metadata_update"],
      R"({"description":"Propose a change to a meeting's title or tags. Stages a proposal for in-app user confirmation — never applied directly. Transcript, audio, and enrichment fields are out of scope for this tool.","inputSchema":{"additionalProperties":false,"properties":{"meeting_id":{"type":"string"},"patch":{"additionalProperties":false,"properties":{"tags":{"items":{"type":"string"},"type":"array"},"title":{"type":"string"}},"type":"object"}},"required":["meeting_id","patch"],"type":"object"},"name":"propose_meeting_metadata_update"})");

  // The values are JSON arrays and compare in order: action_item_id before meeting_id would fail
  // for propose_action_item_update.
  const std::map<std::string, Json> required = {
      {"get_meeting", {"id"}},
      {"get_action_item", {"id"}},
      {"get_person", {"slug"}},
      {"topic_timeline", {"topic"}},
      {"org_mentions", {"organization"}},
      {"get_transcript_segments", {"meeting_id"}},
      {"propose_action_item_update", {"meeting_id", "action_item_id", "patch"}},
      {"propose_person_update", {"slug", "patch"}},
      {"propose_meeting_metadata_update", {"meeting_id", "patch"}},
  };
  // Covers the tools whose text isn't pinned above as well. Nine of the 17 have an entry in the
  // map; the other eight must leave the "required" key out altogether, so an empty array would
  // fail.
  for (const auto& tool : listed.at("tools")) {
    const Json& schema = tool.at("inputSchema");
    EXPECT_EQ(schema.at("type"), "object");
    EXPECT_EQ(schema.at("additionalProperties"), false);
    auto expected = required.find(tool.at("name"));
    if (expected == required.end()) {
      EXPECT_FALSE(schema.contains("required")) << tool.at("name");
    } else {
      EXPECT_EQ(schema.at("required"), expected->second) << tool.at("name");
    }
  }
  // Looks at one property of a longer schema, compared as parsed values, so key order in the
  // literal doesn't matter here. If the tool weren't listed, Json::parse would get an empty string
  // and throw, which also fails the test.
  EXPECT_EQ(Json::parse(written["list_action_items"])["inputSchema"]["properties"]["status"],
            Json::parse(R"({"enum":["todo","in_progress","done","cancelled","deferred"],"type":"string"})"));
  EXPECT_EQ(Json::parse(written["get_transcript_segments"])["inputSchema"]["properties"]["end"],
            Json::parse(R"({"description":"End of range, ms.","minimum":0,"type":"integer"})"));
}

}  // namespace
}  // namespace kelvanto::mcp::testing
