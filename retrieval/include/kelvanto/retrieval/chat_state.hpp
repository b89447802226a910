#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The assistant's conversation, kept in memory only for the life of the program.
namespace kelvanto::retrieval {

enum class ChatRole { user, assistant, tool_result };

// "User", "Assistant", "Tool result": how a message is labelled inside a prompt.
std::string_view role_label(ChatRole role);

struct ChatMessage {
  std::string content;
  ChatRole role = ChatRole::user;

  friend bool operator==(const ChatMessage&, const ChatMessage&) = default;
};

struct ChatState {
  std::vector<ChatMessage> history;      // oldest first
  std::optional<std::string> summary;    // what folding left of older messages
  std::uint64_t context_budget = 12000;  // estimated tokens of system and user text together
  std::uint64_t max_new_tokens = 1024;   // every generate request of a turn, folding included
  std::uint64_t chars_per_token = 3;
  std::uint64_t max_tool_steps = 4;  // model outputs with tool calls allowed in one turn
};

}  // namespace kelvanto::retrieval
