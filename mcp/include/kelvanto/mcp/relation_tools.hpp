#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kelvanto/mcp/tool_registry.hpp"
#include "kelvanto/vault/error.hpp"
#include "kelvanto/vault/index_db_statement.hpp"
#include "kelvanto/vault/vault.hpp"

// The cross-meeting relations of the index as cited facts: each row names the meeting, the
// transcript segment and the start time that back it.
namespace kelvanto::mcp {

struct FactRow {
  std::string entity_id;
  std::string kind;
  std::string text;
  std::string meeting_id;
  std::string segment_id;
  std::int64_t start_ms = 0;
  std::string source;
  std::string confidence;
  std::optional<std::string> subtype;
  std::optional<std::string> polarity;
  std::optional<std::string> related_label;
};

ToolOutput list_claims(vault::Vault& vault, const Json& arguments);
ToolOutput topic_timeline(vault::Vault& vault, const Json& arguments);
ToolOutput org_mentions(vault::Vault& vault, const Json& arguments);

// {"ok": true, <key>: [rows]}
ToolOutput fact_rows_reply(std::string_view key, const std::vector<FactRow>& rows);
// Columns 0 to 9 in FactRow order; a column of another storage type is an error.
std::expected<FactRow, vault::VaultError> fact_row_from_columns(const vault::Statement& row);

// Facts of the sources of relations of one or two kinds that point at the entity of this kind
// and normalized label, with the target's label. The caller holds the index mutex.
std::expected<std::vector<FactRow>, vault::VaultError> query_related_facts(
    vault::VaultIndex& index, std::string_view target_kind, std::string_view normalized_label,
    std::span<const std::string_view> kinds);

}  // namespace kelvanto::mcp
