#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kelvanto/retrieval/tool_calls.hpp"
#include "kelvanto/vault/vault.hpp"

// The assistant's eight read-only vault tools, behind one entry point that never fails.
namespace kelvanto::retrieval {

inline constexpr std::uint64_t kExcerptBudgetPerTurn = 4000;

// A meeting or person a tool's rows named, shown beside the assistant's answer.
struct ChatEntity {
  std::string id;     // "kelvanto:meeting/<note id>" or "kelvanto:person/<slug>"
  std::string kind;   // "meeting" or "person"
  std::string label;  // the meeting title or the person's name

  friend bool operator==(const ChatEntity&, const ChatEntity&) = default;
};

// A contact change staged by propose_update_contact; written only when the user accepts it.
struct ContactProposal {
  std::string slug;
  std::string name;
  std::string field;
  std::optional<std::string> current_value;
  std::string new_value;

  friend bool operator==(const ContactProposal&, const ContactProposal&) = default;
};

// What the tools of one turn share.
struct ToolContext {
  std::shared_ptr<vault::Vault> vault;
  std::vector<ContactProposal> proposals;
  std::uint64_t excerpt_budget = kExcerptBudgetPerTurn;  // transcript characters still to be read
};

struct ChatToolResult {
  std::string name;     // the called name, as called
  std::string content;  // one compact JSON object, keys in byte order
  std::vector<ChatEntity> entities;
};

ChatToolResult run_chat_tool(ToolContext& context, const ToolCall& call);

}  // namespace kelvanto::retrieval
