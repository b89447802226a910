#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "kelvanto/base/rfc3339.hpp"
#include "kelvanto/retrieval/chat_state.hpp"
#include "kelvanto/summarize/error.hpp"

// The two texts of every chat generate request, and keeping them within the model's budget.
namespace kelvanto::retrieval {

// The fixed assistant instructions: five lines, no line break at the end.
extern const std::string_view kAssistantInstructions;
// The tools the model may call: twelve lines, no line break at the end.
extern const std::string_view kToolCatalog;
// Appended to the system text of the last request of a turn whose tool steps are used up.
extern const std::string_view kOutOfToolCallsInstruction;
// The system text of a folding request.
extern const std::string_view kFoldSystemText;

struct ChatPrompt {
  std::string system;
  std::string user;
};

ChatPrompt build_chat_system_prompt(const ChatState& state, std::string_view tool_catalog,
                                    std::string_view preamble);

// "Today's date is YYYY-MM-DD (UTC)." and, on the next line, the trimmed context when it is not blank.
std::string chat_date_preamble(base::UtcInstant now, std::string_view context);

// One generate request of the turn's model (system text, user text, new-token limit): the
// generated text or the request's error text.
using GenerateFn =
    std::function<std::expected<std::string, std::string>(std::string_view, std::string_view, std::uint64_t)>;

struct ChatGenerator {
  GenerateFn generate;
};

// Folds the oldest messages into the running summary, one generate request per fold, until the
// prompt's estimate fits the budget or one message is left. A failed request ends it as
// `inference` with the request's text; folds made before it stay.
std::expected<void, summarize::SummarizeError> fit_chat_context(ChatState& state,
                                                                const ChatGenerator& generator,
                                                                std::string_view tool_catalog,
                                                                std::string_view preamble);

// Drops tool results and every message holding "<tool_call>", keeping the order of the rest.
void prune_chat_history(ChatState& state);

}  // namespace kelvanto::retrieval
