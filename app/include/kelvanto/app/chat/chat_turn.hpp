#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "kelvanto/app/app_state.hpp"
#include "kelvanto/retrieval/tools.hpp"

namespace kelvanto::app {

// What a successful assistant turn answers.
struct ChatReply {
  std::string reply;
  std::vector<retrieval::ChatEntity> entities;
  std::vector<retrieval::ContactProposal> proposals;
};

// One question of the assistant: the tool loop on the resident summarizer of the chosen lane,
// under the chat mutex. Fails with the message the user interface shows.
std::expected<ChatReply, std::string> run_chat_turn(AppState& state, const std::string& message,
                                                    const std::optional<std::string>& context, bool reset);

}  // namespace kelvanto::app
