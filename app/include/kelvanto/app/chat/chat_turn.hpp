#pragma once

#include <expected>
#include <filesystem>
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

// The turn once the model file and the companion program are known.
struct ChatEngine {
  std::filesystem::path model;
  std::filesystem::path companion;
};
std::expected<ChatReply, std::string> run_chat_turn_with(AppState& state, const ChatEngine& engine,
                                                         const std::string& message,
                                                         const std::optional<std::string>& context,
                                                         bool reset);

}  // namespace kelvanto::app
