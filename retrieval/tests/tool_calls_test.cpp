/*
 * Feeds raw model output to parse_tool_calls and compares the remaining visible text and the
 * extracted calls with a table. A call is expected as a name with JSON arguments, where null
 * stands for arguments that were not given.
 */
#include "kelvanto/retrieval/tool_calls.hpp"

#include <gtest/gtest.h>

namespace kelvanto::retrieval {
namespace {

using nlohmann::json;

TEST(ParseToolCalls, Outputs) {
  struct Case {
    std::string output;
    std::string text;
    std::vector<std::pair<std::string, json>> calls;
  };
  // A closed block with unusable content, such as a duplicate key, a non-string name or a
  // three-element array, vanishes from the text and yields no call. An unclosed tool_call stays as
  // text, while an unclosed think swallows the rest. Think tags match in mixed case, tool_call
  // tags only in lowercase. The first closing tag ends a block even inside a JSON string, so the
  // tail "}}</tool_call> is left as text.
  const Case cases[] = {
      {R"(Sure.<tool_call>{"name": "search_notes", "arguments": {"query": "budget"}}</tool_call>)",
       "Sure.",
       {{"search_notes", {{"query", "budget"}}}}},
      {"<tool_call>{\"name\":\"a\"}</tool_call> and <tool_call>\n[\"b\", {\"x\": 1}]\n</tool_call>",
       "and",
       {{"a", nullptr}, {"b", {{"x", 1}}}}},
      {"<tool_call>[\"b\"]</tool_call>", "", {{"b", nullptr}}},
      {"<tool_call>just some words</tool_call>", "", {}},
      {"<think>plan</think>Answer", "Answer", {}},
      {"Before <ThInK>never closed <tool_call>{\"name\":\"a\"}</tool_call>", "Before", {}},
      {"a </think> b", "a </think> b", {}},
      {R"(Let me look. <tool_call>{"name": "find_person", "arg)",
       R"(Let me look. <tool_call>{"name": "find_person", "arg)",
       {}},
      {R"(<tool_call>{"name": "a", "name": "b"}</tool_call>)", "", {}},
      {R"(<tool_call>{"name": "a", "arguments": 1, "arguments": 2}</tool_call>)", "", {}},
      {R"(<tool_call>{"name": "a"} trailing</tool_call>)", "", {}},
      {R"(<tool_call>{"arguments": {}}</tool_call>)", "", {}},
      {R"(<tool_call>{"name": 5}</tool_call>)", "", {}},
      {R"(<tool_call>["a", {}, 3]</tool_call>)", "", {}},
      {R"(<tool_call>42</tool_call>)", "", {}},
      {R"(<tool_call></tool_call>)", "", {}},
      {R"(<tool_call>{"name": "a", "arguments": {"q": "</tool_call>"}}</tool_call>)", "\"}}</tool_call>", {}},
      {R"(<tool_call>{"name":"a","other":[1]}</tool_call>)", "", {{"a", nullptr}}},
      {"  <think>x</think>\n <TOOL_CALL>{\"name\":\"a\"}</TOOL_CALL> ",
       "<TOOL_CALL>{\"name\":\"a\"}</TOOL_CALL>",
       {}},
  };
  for (const Case& c : cases) {
    const ParsedReply parsed = parse_tool_calls(c.output);
    EXPECT_EQ(parsed.text, c.text) << c.output;
    // Stops the test on a count mismatch, since the loop below indexes both lists by the same i.
    ASSERT_EQ(parsed.tool_calls.size(), c.calls.size()) << c.output;
    for (std::size_t i = 0; i < c.calls.size(); ++i) {
      EXPECT_EQ(parsed.tool_calls[i].name, c.calls[i].first) << c.output;
      EXPECT_EQ(parsed.tool_calls[i].arguments, c.calls[i].second) << c.output;
    }
  }
}

}  // namespace
}  // namespace kelvanto::retrieval
