/*
 * Builds the assistant's prompt in two parts and keeps the conversation within a token budget. The
 * system part holds the instructions plus any tool catalog, summary and context, and the user part
 * is the history as labelled lines. fit_chat_context builds that prompt over and over and, while
 * its estimate is too large, has the generator condense the oldest messages into state.summary and
 * erases them. Summary and history therefore change together, and a prompt built before fitting is
 * stale afterwards.
 */
#include "kelvanto/retrieval/chat_prompt.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <span>

#include "kelvanto/base/unicode.hpp"

namespace kelvanto::retrieval {
namespace {

using base::unicode::trim;

void append_message_lines(std::string& out, std::span<const ChatMessage> messages) {
  for (const ChatMessage& message : messages) {
    out += role_label(message.role);
    out += ": ";
    out += trim(message.content);
    out += '\n';
  }
}

std::uint64_t estimated_tokens(const ChatPrompt& prompt, std::uint64_t chars_per_token) {
  const std::uint64_t chars =
      base::unicode::scalar_count(prompt.system) + base::unicode::scalar_count(prompt.user);
  // The division rounds down, so 10 scalars at 4 per token count as 2. The floor of 1 keeps a zero
  // chars_per_token from dividing by zero.
  return chars / std::max<std::uint64_t>(chars_per_token, 1);
}

// About the oldest third, at least one message, never the newest.
std::size_t messages_to_fold(std::size_t n) {
  // n must be at least 1, because n - 1 is unsigned and would wrap; fit_chat_context returns
  // before calling with less than 2. For n = 7 this keeps 4 and folds 3; for n = 2 it keeps 1 and
  // folds 1.
  const std::size_t keep = std::max<std::size_t>(2 * (n / 3), 1);
  const std::size_t fold = n > keep ? n - keep : 0;
  return std::min(std::max<std::size_t>(fold, 1), n - 1);
}

}  // namespace

std::string_view role_label(ChatRole role) {
  switch (role) {
    case ChatRole::user:
      return "User";
    case ChatRole::assistant:
      return "Assistant";
    case ChatRole::tool_result:
      return "Tool result";
  }
  return "User";
}

ChatPrompt build_chat_system_prompt(const ChatState& state, std::string_view tool_catalog,
                                    std::string_view preamble) {
  ChatPrompt prompt;
  prompt.system = kAssistantInstructions;
  if (const auto catalog = trim(tool_catalog); !catalog.empty()) {
    prompt.system += "\n\nAvailable tools:\n";
    prompt.system += catalog;
  }
  if (state.summary) {
    prompt.system += "\n\nSummary of the earlier conversation:\n";
    prompt.system += trim(*state.summary);
  }
  if (const auto context = trim(preamble); !context.empty()) {
    prompt.system += "\n\nCurrent context (what the user is looking at):\n";
    prompt.system += context;
  }
  append_message_lines(prompt.user, state.history);
  return prompt;
}

std::string chat_date_preamble(base::UtcInstant now, std::string_view context) {
  std::string preamble = fmt::format("Today's date is {} (UTC).", base::format_ymd(base::to_civil(now).date));
  if (const auto trimmed = trim(context); !trimmed.empty()) {
    preamble += '\n';
    preamble += trimmed;
  }
  return preamble;
}

std::expected<void, summarize::SummarizeError> fit_chat_context(ChatState& state,
                                                                const ChatGenerator& generator,
                                                                std::string_view tool_catalog,
                                                                std::string_view preamble) {
  for (;;) {
    const ChatPrompt prompt = build_chat_system_prompt(state, tool_catalog, preamble);
    if (estimated_tokens(prompt, state.chars_per_token) <= state.context_budget) return {};
    // A single message is never folded, so success here does not mean the prompt fits the budget.
    if (state.history.size() <= 1) return {};
    const std::size_t fold = messages_to_fold(state.history.size());
    std::string input;
    // The reply replaces state.summary, so the old summary must go into the input or its content
    // would be lost.
    if (state.summary) {
      input += "Summary so far: ";
      input += trim(*state.summary);
      input += '\n';
    }
    append_message_lines(input, std::span(state.history).first(fold));
    auto reply = generator.generate(kFoldSystemText, input, state.max_new_tokens);
    // This round has changed nothing yet, but folds from earlier rounds stay in the state.
    if (!reply) return std::unexpected(summarize::SummarizeError::inference(std::move(reply.error())));
    const auto folded = trim(*reply);
    // A blank reply falls back to the raw input, so the erased messages survive as text. The loop
    // still ends, since each completed round removes at least one message.
    state.summary = std::string(folded.empty() ? trim(input) : folded);
    state.history.erase(state.history.begin(), state.history.begin() + static_cast<std::ptrdiff_t>(fold));
  }
}

void prune_chat_history(ChatState& state) {
  std::erase_if(state.history, [](const ChatMessage& message) {
    // The tag is matched in the content whatever the role, so a user message that quotes it is
    // removed too.
    return message.role == ChatRole::tool_result || message.content.find("<tool_call>") != std::string::npos;
  });
}

}  // namespace kelvanto::retrieval
