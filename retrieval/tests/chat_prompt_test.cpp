/*
 * Tests how the chat prompt is built, how an overlong history is folded into a summary, and how
 * tool traffic is pruned. A scripted generator stands in for the model: it records each folding
 * request and plays back set replies, so the tests can check what was asked and what became of the
 * answer. Fold tests set the context budget to zero, which forces folding until a single message
 * is left. Size tests build a history of an exact length to hit the limit on either side.
 */
#include "kelvanto/retrieval/chat_prompt.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "kelvanto/base/unicode.hpp"

namespace kelvanto::retrieval {
namespace {

// Owns its strings, because the generator receives views that may not outlive the call.
struct Request {
  std::string system;
  std::string user;
  std::uint64_t max_new_tokens;
};

// Answers each folding request with the next scripted reply and keeps what it was asked.
struct ScriptedGenerator {
  std::vector<std::expected<std::string, std::string>> replies;
  std::vector<Request> requests;

  // The returned callable keeps a pointer to this object, so the object must stay in place for as
  // long as the callable is used.
  ChatGenerator generator() {
    return {[this](std::string_view system, std::string_view user, std::uint64_t max) {
      requests.push_back({std::string(system), std::string(user), max});
      // The request is stored first, so its count also picks the reply: the first request gets
      // reply 0. Once the script runs out, each further fold succeeds with "note".
      if (requests.size() > replies.size()) return std::expected<std::string, std::string>("note");
      return replies[requests.size() - 1];
    }};
  }
};

ChatMessage user(std::string text) {
  return {std::move(text), ChatRole::user};
}
ChatMessage assistant(std::string text) {
  return {std::move(text), ChatRole::assistant};
}
ChatMessage tool(std::string text) {
  return {std::move(text), ChatRole::tool_result};
}

// Guards the line counts and ends of the fixed texts: 4 line feeds and none at the end mean five
// lines, 11 mean twelve. The 151 is a count of bytes.
TEST(ChatTexts, FixedTextsHaveTheirShapes) {
  EXPECT_EQ(std::ranges::count(kAssistantInstructions, '\n'), 4);
  EXPECT_FALSE(kAssistantInstructions.ends_with('\n'));
  EXPECT_EQ(std::ranges::count(kToolCatalog, '\n'), 11);
  EXPECT_FALSE(kToolCatalog.ends_with('\n'));
  EXPECT_NE(kToolCatalog.find("\n\n- find_person("), std::string_view::npos);
  EXPECT_EQ(kOutOfToolCallsInstruction.size(), 151u);
  EXPECT_TRUE(kOutOfToolCallsInstruction.starts_with("\n\nYou have run out"));
}

TEST(ChatPrompt, SectionsAppearOnlyWhenTheyHaveText) {
  ChatState state;
  // Covers all three roles and a blank message, which still gets its "User: " line. Message text
  // is trimmed, and blank tools or context leave out their whole section.
  state.history = {user("  hello  "), assistant("hi\n"), tool("find_person -> {}"), user("   ")};
  auto bare = build_chat_system_prompt(state, "  \n ", " ");
  EXPECT_EQ(bare.system, kAssistantInstructions);
  EXPECT_EQ(bare.user, "User: hello\nAssistant: hi\nTool result: find_person -> {}\nUser: \n");

  // A summary of blanks still brings its heading, with nothing under it, whereas blank tools or
  // context drop theirs.
  state.summary = "  ";
  auto full = build_chat_system_prompt(state, " tools ", "\nToday's date is 2026-03-09 (UTC).\n");
  EXPECT_EQ(full.system,
            std::string(kAssistantInstructions) +
                "\n\nAvailable tools:\ntools"
                "\n\nSummary of the earlier conversation:\n"
                "\n\nCurrent context (what the user is looking at):\nToday's date is 2026-03-09 (UTC).");
  EXPECT_EQ(build_chat_system_prompt(ChatState{}, "", "").user, "");
}

TEST(ChatPrompt, DatePreamble) {
  // The last second of the day, so a date rounded up would show as 2026-03-10.
  const base::UtcInstant now{1'773'014'400 + 86399, 0};  // 2026-03-09T23:59:59Z
  EXPECT_EQ(chat_date_preamble(now, ""), "Today's date is 2026-03-09 (UTC).");
  EXPECT_EQ(chat_date_preamble(now, " \n\t "), "Today's date is 2026-03-09 (UTC).");
  EXPECT_EQ(chat_date_preamble(now, "  Note: Budget \n"), "Today's date is 2026-03-09 (UTC).\nNote: Budget");
}

// A state whose system and user texts together hold `chars` characters.
ChatState state_of_size(std::size_t chars, std::size_t messages) {
  ChatState state;
  const std::size_t fixed = base::unicode::scalar_count(kAssistantInstructions);
  const std::size_t per_line = (chars - fixed) / messages;
  for (std::size_t i = 0; i < messages; ++i) {
    const std::size_t text = (i + 1 == messages ? chars - fixed - per_line * (messages - 1) : per_line) - 7;
    state.history.push_back(user(std::string(text, 'x')));  // "User: " and the line feed are 7
  }
  return state;
}

TEST(FitChatContext, BudgetBoundaryCountsCharactersNotBytes) {
  ScriptedGenerator fake;
  // 36002 characters is the largest prompt that the default budget lets through; one more, below,
  // causes exactly one fold.
  auto state = state_of_size(36002, 2);
  ASSERT_TRUE(fit_chat_context(state, fake.generator(), "", ""));
  EXPECT_TRUE(fake.requests.empty());
  EXPECT_EQ(state.history.size(), 2u);

  state = state_of_size(36003, 2);
  ASSERT_TRUE(fit_chat_context(state, fake.generator(), "", ""));
  ASSERT_EQ(fake.requests.size(), 1u);
  EXPECT_EQ(state.history.size(), 1u);

  // Two-byte characters count once each.
  ScriptedGenerator wide;
  state = state_of_size(36002, 2);
  auto& text = state.history[0].content;
  // Swaps ten one-byte characters for ten two-byte ones: still 36002 characters but 36012 bytes,
  // so counting bytes would cause a fold.
  text = std::string(text.size() - 10, 'x');
  for (int i = 0; i < 10; ++i) text += "\u00e9";
  ASSERT_TRUE(fit_chat_context(state, wide.generator(), "", ""));
  EXPECT_TRUE(wide.requests.empty());
}

TEST(FitChatContext, FoldCountsAndTheFoldRequest) {
  struct Case {
    std::size_t messages;
    std::size_t folded;
  };
  // Pairs a history length with the number of messages that the first fold takes. The number does
  // not simply grow with the length: five messages fold three, six fold two.
  const Case cases[] = {{2, 1}, {3, 1}, {4, 2}, {5, 3}, {6, 2}, {7, 3}, {9, 3}, {10, 4}};
  for (const Case& c : cases) {
    ScriptedGenerator fake;
    // Only the first reply is scripted; longer histories need further folds, which get the default
    // "note".
    fake.replies = {std::string("  running note  ")};
    ChatState state;
    for (std::size_t i = 0; i < c.messages; ++i)
      state.history.push_back(user(" m" + std::to_string(i) + " "));
    state.context_budget = 0;  // over budget until one message is left
    ASSERT_TRUE(fit_chat_context(state, fake.generator(), "", ""));
    ASSERT_FALSE(fake.requests.empty()) << c.messages;
    const Request& first = fake.requests[0];
    EXPECT_EQ(first.system, kFoldSystemText);
    EXPECT_EQ(first.max_new_tokens, 1024u);
    std::string expected;
    // The request shows the oldest messages in order, each trimmed on its own line.
    for (std::size_t i = 0; i < c.folded; ++i) expected += "User: m" + std::to_string(i) + "\n";
    EXPECT_EQ(first.user, expected) << c.messages;
    EXPECT_EQ(state.history.size(), 1u);
    // The newest message is never folded and keeps its outer blanks, so trimming affects the
    // request text and not the stored history.
    EXPECT_EQ(state.history.back().content, " m" + std::to_string(c.messages - 1) + " ");
  }
}

// The first fold takes "a" and its reply becomes the summary. The second sends that summary ahead
// of "b" and gets a blank reply, so the request text itself, without its final line feed, is kept
// as the summary and nothing is lost.
TEST(FitChatContext, LaterFoldsCarryTheSummaryAndBlankRepliesKeepTheInput) {
  ScriptedGenerator fake;
  fake.replies = {std::string("first note"), std::string("   ")};
  ChatState state;
  state.history = {user("a"), assistant("b"), user("c")};
  state.context_budget = 0;
  ASSERT_TRUE(fit_chat_context(state, fake.generator(), "", ""));
  ASSERT_EQ(fake.requests.size(), 2u);
  EXPECT_EQ(fake.requests[0].user, "User: a\n");
  EXPECT_EQ(fake.requests[1].user, "Summary so far: first note\nAssistant: b\n");
  EXPECT_EQ(state.summary, "Summary so far: first note\nAssistant: b");
  EXPECT_EQ(state.history, std::vector<ChatMessage>{user("c")});
}

// The second fold fails, so only the first has taken effect: its note is the summary, and "b" and
// "c" are both still in the history.
TEST(FitChatContext, AFailedFoldKeepsEarlierFolds) {
  ScriptedGenerator fake;
  fake.replies = {std::string("first note"), std::unexpected(std::string("resident sidecar closed stdout"))};
  ChatState state;
  state.history = {user("a"), assistant("b"), user("c")};
  state.context_budget = 0;
  auto fitted = fit_chat_context(state, fake.generator(), "", "");
  ASSERT_FALSE(fitted);
  EXPECT_EQ(fitted.error().message(), "inference: resident sidecar closed stdout");
  EXPECT_EQ(state.summary, "first note");
  // The failed fold removed nothing, so its messages are still there for another attempt.
  EXPECT_EQ(state.history.size(), 2u);
}

// Dropped are the tool result and every message that contains the opening call tag, even one typed
// by the user; plain turns stay in order.
TEST(PruneChatHistory, DropsToolTraffic) {
  ChatState state;
  state.history = {user("a"), assistant("x <tool_call>{}</tool_call>"), tool("find_person -> {}"),
                   assistant("b"), user("<tool_call> typed by the user")};
  prune_chat_history(state);
  EXPECT_EQ(state.history, (std::vector<ChatMessage>{user("a"), assistant("b")}));
}

}  // namespace
}  // namespace kelvanto::retrieval
