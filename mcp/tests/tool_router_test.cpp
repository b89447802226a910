// The router's access checks, the capabilities report and the manifest tool, through the real server.

#include <gtest/gtest.h>

#include "tool_router_test_support.hpp"

namespace kelvanto::mcp::testing {
namespace {

// Pins down how the server answers tools/call in three areas: the capabilities report under four
// access states, the order in which refusals are decided, and the vault manifest, whether stored,
// absent or broken. Each test starts its servers on the vault copy made in SetUp and compares
// either the reply's raw text or its parsed value. This constant is the inside of a JSON array
// without its brackets, so that a case can close the array right after it or first append
// "proposals.write".
const std::string kReadGroups =
    R"("meetings.search","meetings.read","meetings.list_action_items","action_items.read","topics.list",)"
    R"("meetings.list_decisions","people.list","people.read","relations.claims","relations.topics",)"
    R"("relations.organizations","transcripts.read","vault.manifest")";

class ToolRouter : public ::testing::Test {
 protected:
  // Each test gets its own copy, so the manifest test can delete and overwrite files without
  // affecting the others.
  void SetUp() override { vault_ = copy_fixture_vault("basic-vault", temp_.path()); }
  std::filesystem::path manifest() const { return vault_ / ".kelvanto" / "manifest.json"; }

  TempDir temp_;
  std::filesystem::path vault_;
};

TEST_F(ToolRouter, CapabilitiesReportFollowsTheAccessState) {
  struct Case {
    Access access;
    std::string text;
  };
  // The forced policy turns a read_write setting into a reported "read_only". The read groups are
  // reported even while access is disabled, so a client must go by access_mode and not by
  // tool_groups to know what it may call. "proposals.write" appears together with
  // write_tools_enabled.
  const std::vector<Case> cases = {
      {{false, "read_write", false},
       R"({"access_mode":"disabled","ok":true,"schema_version":2,"tool_groups":[)" + kReadGroups +
           R"(],"transport":"stdio","write_tools_enabled":false,"writes_require_confirmation":true})"},
      {{true, "read_only", false},
       R"({"access_mode":"read_only","ok":true,"schema_version":2,"tool_groups":[)" + kReadGroups +
           R"(],"transport":"stdio","write_tools_enabled":false,"writes_require_confirmation":true})"},
      {{true, "read_write", true},
       R"({"access_mode":"read_only","ok":true,"schema_version":2,"tool_groups":[)" + kReadGroups +
           R"(],"transport":"stdio","write_tools_enabled":false,"writes_require_confirmation":true})"},
      {{true, "read_write", false},
       R"({"access_mode":"read_write","ok":true,"schema_version":2,"tool_groups":[)" + kReadGroups +
           R"(,"proposals.write"],"transport":"stdio","write_tools_enabled":true,"writes_require_confirmation":true})"},
  };
  for (const auto& c : cases) {
    ToolServer server(temp_.path(), vault_, c.access);
    // The arguments are a string where an object is usual; the call must still succeed, in the
    // disabled state too.
    ToolReply reply = server.call("get_kelvanto_capabilities", Json("not read"));
    EXPECT_FALSE(reply.is_error);
    // reply.text is the string as the server sent it, not a new dump, so key order and spacing
    // count here.
    EXPECT_EQ(reply.text, c.text);
  }
}

TEST_F(ToolRouter, RefusalsComeInTheirOrder) {
  const std::string disabled = "agent access is disabled in Kelvanto settings";
  {
    ToolServer server(temp_.path(), vault_, {false, "read_write", false});
    // A read tool, a write tool and a name that doesn't exist get the same answer: the disabled
    // check comes before the name is looked up.
    for (std::string name : {"search_meetings", "propose_person_update", "no_such_tool"}) {
      ToolReply reply = server.call(name);
      EXPECT_TRUE(reply.is_error);
      EXPECT_EQ(reply.value, failure(disabled)) << name;
    }
  }
  const std::string write_refusal =
      R"("propose_person_update" is a write tool and write mode is not enabled; agent access is read-only)";
  // Read-only by setting and read-only by policy must give the same message.
  for (Access access : {Access{true, "read_only", false}, Access{true, "read_write", true}}) {
    ToolServer server(temp_.path(), vault_, access);
    // Refused before its arguments are looked at.
    EXPECT_EQ(server.call("propose_person_update", Json(5)).value, failure(write_refusal));
  }
  // With full access the name check is what remains. Names match exactly, so a capital letter or a
  // blank at either end makes them unknown, and the message quotes the name with its blanks.
  ToolServer server(temp_.path(), vault_);
  for (std::string name : {"Search_meetings", " search_meetings", "search_meetings ", "missing thing"}) {
    ToolReply reply = server.call(name);
    EXPECT_TRUE(reply.is_error);
    EXPECT_EQ(reply.value, failure("unknown tool \"" + name + "\"")) << name;
  }
}

TEST_F(ToolRouter, ManifestIsServedAsStoredOrAsItWouldBeWritten) {
  ToolServer server(temp_.path(), vault_);
  server.wait_for_start_up_scan();  // it writes the manifest last
  // Had the scan still been running, it could put the file back after this line, and the call
  // below would serve a stored manifest instead of a computed one.
  std::filesystem::remove(manifest());
  ToolReply current = server.call("get_vault_manifest");
  ASSERT_FALSE(current.is_error) << current.text;
  EXPECT_EQ(current.value["manifest_schema_version"], 1);
  EXPECT_EQ(current.value["frontmatter_schema_version"], 2);
  EXPECT_EQ(current.value["transcript_schema_version"], 1);
  EXPECT_EQ(current.value["relational_schema_version"], 1);
  EXPECT_EQ(current.value["note_count"], 1);
  EXPECT_EQ(current.value["access_default"], "read-only");
  EXPECT_EQ(current.value["capabilities"].size(), 8u);
  EXPECT_EQ(
      current.value["capabilities"][0],
      Json::parse(R"({"description":"List meetings with id, title, start time, participants, and tags.",)"
                  R"("id":"list_meetings","tool":"meetings.list"})"));
  // The time depends on the clock, so just its UTC suffix is checked.
  EXPECT_TRUE(current.value["generated_at"].get<std::string>().ends_with("Z"));
  EXPECT_FALSE(std::filesystem::exists(manifest()));  // never written by the tool

  // A stored manifest is read and written out again, not passed through. Unknown keys ("extra",
  // "surplus") disappear, the null relational_schema_version is left out, and "ok" is added. The
  // time moves to UTC with three decimals: 11:30:00.5+02:00 becomes 09:30:00.500Z. note_count
  // stays 7 although the computed manifest above counted 1, so stored values aren't corrected
  // against the vault.
  write_file(manifest(), R"( {"manifest_schema_version": 1, "frontmatter_schema_version": 2,
      "transcript_schema_version": 1, "relational_schema_version": null,
      "generated_at": "2025-03-04T11:30:00.5+02:00", "note_count": 7, "normalized_keys": ["summary"],
      "capabilities": [{"id": "a", "tool": "b", "description": "c", "extra": 1}],
      "access_default": "read-only", "surplus": true} )");
  EXPECT_EQ(
      server.call("get_vault_manifest").text,
      R"({"access_default":"read-only","capabilities":[{"description":"c","id":"a","tool":"b"}],)"
      R"("frontmatter_schema_version":2,"generated_at":"2025-03-04T09:30:00.500Z","manifest_schema_version":1,)"
      R"("normalized_keys":["summary"],"note_count":7,"ok":true,"transcript_schema_version":1})");

  // The four texts are blank, not JSON, without note_count, and with a key given twice. A file
  // that exists but can't be used is an error: the server doesn't fall back to computing a
  // manifest as it does when the file is absent.
  for (std::string text : {std::string(" \n\t "), std::string("not json"),
                           std::string(R"({"manifest_schema_version": 1, "frontmatter_schema_version": 2,
      "transcript_schema_version": 1, "generated_at": "2025-03-04T11:30:00Z", "normalized_keys": [],
      "capabilities": [], "access_default": "read-only"})"),
                           std::string(R"({"note_count": 1, "note_count": 2})")}) {
    write_file(manifest(), text);
    ToolReply reply = server.call("get_vault_manifest");
    EXPECT_TRUE(reply.is_error);
    EXPECT_TRUE(reply.value["error"].get<std::string>().starts_with("manifest parse error: ")) << reply.text;
  }
  // Several fields are missing and the message names manifest_schema_version. Column 17 is the
  // closing brace of the 17-character text, where the object ends without the field.
  write_file(manifest(), R"({"note_count": 1})");
  EXPECT_EQ(server.call("get_vault_manifest").value["error"],
            "manifest parse error: missing field `manifest_schema_version` at line 1 column 17");
}

}  // namespace
}  // namespace kelvanto::mcp::testing
