// What a tool_call record says about the request and its outcome.

#include <gtest/gtest.h>

#include "kelvanto/mcp/tools_call.hpp"

namespace kelvanto::mcp {
namespace {

// Checks the functions that reduce a call to what its audit record may hold: a one-line summary of
// the arguments, an error class and a count of results. They are called directly with a tool name
// and JSON values, without a server. A value appears in the summary only when it passes a strict
// form check; otherwise just its key is listed under fields=, so "from": "March" becomes
// fields=from while "2024-03-01" is shown.
TEST(RequestSummary, RendersOnlyKeysThatCarryNoFreeText) {
  struct Case {
    std::string tool;
    Json arguments;
    // Empty when nothing can be reported, as for a tool without known keys, arguments that are not
    // an object, or a patch with only unknown fields.
    std::optional<std::string> summary;
  };
  // Far above the cap: the summary reports people_count=1000 for these 5000 entries.
  Json many_people = Json::array();
  for (int i = 0; i < 5000; ++i) many_people.push_back("p");
  // The limit is shown up to 1000000000 and only named one above that. 2024-02-30 has the right
  // shape but is no real day, so it is only named. Unknown patch fields such as notes are dropped,
  // not named.
  const std::vector<Case> cases = {
      {"search_meetings",
       {{"query", "budget"}, {"from", "2024-03-01"}, {"people", {"a", "b"}}, {"limit", 5}},
       "fields=query from=2024-03-01 people_count=2 limit=5"},
      {"search_meetings",
       {{"query", "budget"}, {"from", "March"}, {"people", {"a", "b"}}, {"limit", 5}},
       "fields=query,from people_count=2 limit=5"},
      {"search_meetings", {{"limit", 1000000001}}, "fields=limit"},
      {"search_meetings", {{"limit", -1}}, "fields=limit"},
      {"search_meetings", {{"limit", 2.5}}, "fields=limit"},
      {"search_meetings", {{"limit", 1000000000}}, "limit=1000000000"},
      {"search_meetings", {{"people", many_people}}, "people_count=1000"},
      {"search_meetings", {{"people", "ann"}}, "fields=people"},
      {"search_meetings", {{"from", "2024-02-30"}}, "fields=from"},
      {"search_meetings", Json::object(), std::nullopt},
      {"get_meeting",
       {{"include_audio_path", false}, {"id", "x"}, {"include_transcript", "yes"}},
       "fields=id,include_transcript include_audio_path=false"},
      {"list_action_items",
       {{"has_due", true}, {"due_before", "2025-01-31"}, {"owner", "me"}},
       "fields=owner due_before=2025-01-31 has_due=true"},
      {"get_transcript_segments",
       {{"start", 0}, {"end", 90}, {"speaker", "S1"}},
       "fields=speaker start=0 end=90"},
      {"propose_person_update",
       {{"slug", "ann"}, {"patch", {{"role", "x"}, {"email", "y"}, {"notes", "z"}}}},
       "fields=slug patch_fields=email,role"},
      {"propose_person_update", {{"patch", {{"foo", 1}}}}, std::nullopt},
      {"propose_meeting_metadata_update",
       {{"patch", {{"title", "t"}, {"tags", {"a"}}}}},
       "patch_fields=tags,title"},
      {"propose_unknown", {{"patch", {{"title", "t"}}}}, std::nullopt},
      {"list_topics", {{"query", "x"}}, std::nullopt},
      {"search_meetings", "a string", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(summarize_request(c.tool, c.arguments), c.summary) << c.arguments.dump();
}

// The class is derived from the wording of the error, ignoring case, so rewording a tool's message
// can change its class. An error that is not a string, or a result that is not an object, falls
// back to internal.
TEST(ToolOutcome, ErrorClassAndResultCount) {
  struct ClassCase {
    Json result;
    std::string error_class;
  };
  const std::vector<ClassCase> classes = {
      {{{"error", "agent access is DISABLED in Kelvanto settings"}, {"ok", false}}, "policy_denied"},
      {{{"error", "\"propose_x\" is a write tool and write mode is not enabled; agent access is read-only"}},
       "policy_denied"},
      {{{"error", "missing string argument \"id\""}}, "invalid_request"},
      {{{"error", "no meeting with id \"x\""}}, "not_found"},
      {{{"error", "No Contact with slug \"x\""}}, "not_found"},
      {{{"error", "unknown tool \"x\""}}, "unknown_tool"},
      {{{"error", "disk full"}}, "internal"},
      {{{"error", 5}}, "internal"},
      {"text", "internal"},
  };
  for (const auto& c : classes) EXPECT_EQ(classify_tool_error(c.result), c.error_class) << c.result.dump();

  // Two arrays of 3 and 5 give 5, not the sum of 8. An empty array counts as 0, which differs from
  // having no array at all.
  EXPECT_EQ(result_count(Json{{"meetings", {1, 2, 3}}, {"decisions", {1, 2, 3, 4, 5}}}), 5u);
  EXPECT_EQ(result_count(Json{{"a", 1}, {"b", Json::array()}}), 0u);
  EXPECT_EQ(result_count(Json{{"a", 1}}), std::nullopt);
  EXPECT_EQ(result_count(Json::array({1, 2})), std::nullopt);
}

}  // namespace
}  // namespace kelvanto::mcp
