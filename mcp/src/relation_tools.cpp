/*
 * Answers queries about claims, topics and organizations from the relational tables of the vault's
 * SQLite index. A tool function reads its arguments, takes the index lock, runs one of two
 * prepared queries and releases the lock before building the JSON reply. Both queries return the
 * same first ten columns in the same order, so fact_row_from_columns serves both, and collect
 * steps through either one. A failed prepare, bind, step or column read ends the query, and the
 * tool reports it as a vault error.
 */
#include "kelvanto/mcp/relation_tools.hpp"

#include <sqlite3.h>

#include <array>

#include "kelvanto/base/unicode.hpp"
#include "kelvanto/mcp/tool_arguments.hpp"
#include "kelvanto/vault/relations.hpp"

namespace kelvanto::mcp {
namespace {

// Parameters: 1 the normalized topic, 2 the normalized person, each NULL when not filtering.
constexpr std::string_view kClaimsSql = R"sql(
SELECT f.entity_id, e.kind, f.text, f.meeting_id, f.segment_id, f.start_ms, f.source, f.confidence,
       f.subtype, f.polarity
FROM relational_facts f
JOIN relational_entities e ON e.entity_id = f.entity_id
WHERE e.kind = 'claim'
  AND (?1 IS NULL OR EXISTS (
    SELECT 1 FROM relational_relations r
    JOIN relational_entities t ON t.entity_id = r.target_entity_id
    WHERE r.source_entity_id = f.entity_id AND r.kind IN ('about', 'stance')
      AND t.kind = 'topic' AND t.normalized_label = ?1))
  AND (?2 IS NULL OR EXISTS (
    SELECT 1 FROM relational_relations r
    JOIN relational_entities t ON t.entity_id = r.target_entity_id
    WHERE r.source_entity_id = f.entity_id AND r.kind = 'stated'
      AND t.kind = 'person' AND t.normalized_label = ?2))
ORDER BY f.meeting_id, f.start_ms, f.fact_id)sql";

// Parameters: 1 the target kind, 2 its normalized label, 3 and 4 the relation kinds.
constexpr std::string_view kRelatedFactsSql = R"sql(
SELECT s.entity_id, s.kind, f.text, f.meeting_id, r.segment_id, r.start_ms, r.source, r.confidence,
       f.subtype, COALESCE(r.polarity, f.polarity), t.label
FROM relational_relations r
JOIN relational_entities t ON t.entity_id = r.target_entity_id
JOIN relational_entities s ON s.entity_id = r.source_entity_id
JOIN relational_facts f ON f.entity_id = s.entity_id AND f.meeting_id = r.meeting_id
WHERE r.kind IN (?3, ?4) AND t.kind = ?1 AND t.normalized_label = ?2
ORDER BY f.meeting_id, r.start_ms, r.relation_id)sql";

// query_related_facts has two slots for relation kinds, so these lists hold one or two names.
constexpr std::array<std::string_view, 2> kTopicRelations = {"about", "stance"};
constexpr std::array<std::string_view, 1> kOrganizationRelations = {"mentions"};

// The column number is zero-based, as in SQLite's column functions: a bad start_ms is reported as
// column 5.
vault::VaultError wrong_type(int column) {
  return vault::VaultError::sqlite("unexpected storage type in result column " + std::to_string(column));
}

// The type is tested first because SQLite would otherwise convert a number to text silently. The
// text is copied, since SQLite's own buffer does not survive the next step.
std::expected<std::string, vault::VaultError> text_column(const vault::Statement& row, int column) {
  if (row.column_type(column) != SQLITE_TEXT) return std::unexpected(wrong_type(column));
  return std::string(row.column_text(column));
}

// Only NULL means absent. A number or blob is still an error, the same as in text_column.
std::expected<std::optional<std::string>, vault::VaultError> optional_text_column(const vault::Statement& row,
                                                                                  int column) {
  if (row.column_type(column) == SQLITE_NULL) return std::nullopt;
  auto text = text_column(row, column);
  if (!text) return std::unexpected(text.error());
  return std::move(*text);
}

// Steps until the statement reports no more rows. The first failure discards the rows gathered so
// far, so a caller gets the full result or an error. read must copy what it needs, because the
// next step replaces the current row.
template <class Read>
std::expected<std::vector<FactRow>, vault::VaultError> collect(vault::Statement& statement, Read read) {
  std::vector<FactRow> rows;
  for (;;) {
    auto more = statement.step();
    if (!more) return std::unexpected(more.error());
    if (!*more) return rows;
    auto row = read(statement);
    if (!row) return std::unexpected(row.error());
    rows.push_back(std::move(*row));
  }
}

// Column 10 is the target's label, which kRelatedFactsSql selects and kClaimsSql does not. This
// reader therefore fits the first query only.
std::expected<FactRow, vault::VaultError> related_fact_from_columns(const vault::Statement& row) {
  auto fact = fact_row_from_columns(row);
  if (!fact) return fact;
  auto label = optional_text_column(row, 10);
  if (!label) return std::unexpected(label.error());
  fact->related_label = std::move(*label);
  return fact;
}

Json fact_row_json(const FactRow& row) {
  Json out = {{"confidence", row.confidence},
              {"entity_id", row.entity_id},
              {"kind", row.kind},
              {"meeting_id", row.meeting_id},
              {"segment_id", row.segment_id},
              {"source", row.source},
              {"start_ms", row.start_ms},
              {"text", row.text}};
  // Unset optional values are left out of the object instead of being written as null.
  if (row.polarity) out["polarity"] = *row.polarity;
  if (row.related_label) out["related_label"] = *row.related_label;
  if (row.subtype) out["subtype"] = *row.subtype;
  return out;
}

// An absent filter is bound as NULL, which makes its "IS NULL" test true and switches it off. With
// both given, a claim must match the topic and the person. EXISTS keeps a claim to one row per
// fact even if it has both an "about" and a "stance" relation to the topic.
std::expected<std::vector<FactRow>, vault::VaultError> query_claims(
    vault::VaultIndex& index, const std::optional<std::string>& topic,
    const std::optional<std::string>& person) {
  auto statement = vault::Statement::prepare(index.db(), kClaimsSql);
  if (!statement) return std::unexpected(statement.error());
  // Parameter 1 is the topic and 2 the person, as the query numbers them. Labels are normalized
  // because the query compares them with normalized_label for exact equality.
  for (auto [parameter, value] : {std::pair{1, &topic}, std::pair{2, &person}}) {
    auto bound = statement->bind_text(
        parameter, *value ? std::optional(vault::normalize_label(**value)) : std::optional<std::string>());
    if (!bound) return std::unexpected(bound.error());
  }
  return collect(*statement, fact_row_from_columns);
}

// topic_timeline and org_mentions: a required, non-blank label and the relations pointing at it.
ToolOutput related_facts_tool(vault::Vault& vault, const Json& arguments, std::string_view key,
                              std::string_view target_kind, std::span<const std::string_view> kinds,
                              std::string_view reply_key) {
  auto given = string_arg(arguments, key);
  // A blank label is refused with the same message as a missing one.
  if (!given || base::unicode::is_blank(*given))
    return tool_error("missing string argument " + in_quotes(key));
  // Declared outside the block so the rows outlive the index handle. The lock then covers just the
  // query, not the building of the reply.
  std::expected<std::vector<FactRow>, vault::VaultError> rows;
  {
    auto index = vault.lock_index();
    rows =
        query_related_facts(*index, target_kind, vault::normalize_label(base::unicode::trim(*given)), kinds);
  }
  if (!rows) return tool_error("vault error: " + rows.error().message());
  return fact_rows_reply(reply_key, *rows);
}

}  // namespace

// Reads by position, so a change to either SELECT list must be matched here. Columns 0 to 7 must
// not be NULL; subtype and polarity, 8 and 9, may be.
std::expected<FactRow, vault::VaultError> fact_row_from_columns(const vault::Statement& row) {
  FactRow fact;
  // The pointers follow the first five selected columns. All five are text, so a swapped pair
  // would pass the type checks and put values in the wrong fields.
  std::string* texts[] = {&fact.entity_id, &fact.kind, &fact.text, &fact.meeting_id, &fact.segment_id};
  for (int column = 0; column < 5; ++column) {
    auto text = text_column(row, column);
    if (!text) return std::unexpected(text.error());
    *texts[column] = std::move(*text);
  }
  // A NULL or floating-point start time fails the query instead of being turned into 0 or rounded.
  if (row.column_type(5) != SQLITE_INTEGER) return std::unexpected(wrong_type(5));
  fact.start_ms = row.column_int64(5);
  auto source = text_column(row, 6);
  if (!source) return std::unexpected(source.error());
  fact.source = std::move(*source);
  auto confidence = text_column(row, 7);
  if (!confidence) return std::unexpected(confidence.error());
  fact.confidence = std::move(*confidence);
  auto subtype = optional_text_column(row, 8);
  if (!subtype) return std::unexpected(subtype.error());
  fact.subtype = std::move(*subtype);
  auto polarity = optional_text_column(row, 9);
  if (!polarity) return std::unexpected(polarity.error());
  fact.polarity = std::move(*polarity);
  return fact;
}

// key names the list in the reply. No rows still makes a successful reply, such as "claims" with
// an empty array.
ToolOutput fact_rows_reply(std::string_view key, const std::vector<FactRow>& rows) {
  Json list = Json::array();
  for (const auto& row : rows) list.push_back(fact_row_json(row));
  return ToolOutput{Json{{"ok", true}, {std::string(key), std::move(list)}}, false};
}

// The caller must pass a label already normalized and a list of kinds that is not empty. Segment,
// start time, source and confidence come from the relation, and its polarity wins over the fact's
// when set. A row stands for a relation, so a fact tied to one topic by both "about" and "stance"
// can appear twice.
std::expected<std::vector<FactRow>, vault::VaultError> query_related_facts(
    vault::VaultIndex& index, std::string_view target_kind, std::string_view normalized_label,
    std::span<const std::string_view> kinds) {
  auto statement = vault::Statement::prepare(index.db(), kRelatedFactsSql);
  if (!statement) return std::unexpected(statement.error());
  // One kind fills both slots: for organizations, parameters 3 and 4 are both "mentions", and the
  // IN test works as with a single name. From a longer list just the first and last would be used.
  const std::string_view parameters[] = {target_kind, normalized_label, kinds[0], kinds.back()};
  for (int i = 0; i < 4; ++i) {
    // SQLite numbers parameters from 1, the array from 0.
    auto bound = statement->bind_text(i + 1, parameters[i]);
    if (!bound) return std::unexpected(bound.error());
  }
  return collect(*statement, related_fact_from_columns);
}

// Each argument has two layers: an error means it was given in an unusable form, while an empty
// optional means no filter. With neither filter, every claim is returned.
ToolOutput list_claims(vault::Vault& vault, const Json& arguments) {
  auto topic = optional_string_arg(arguments, "topic");
  if (!topic) return tool_error(topic.error());
  auto person = optional_string_arg(arguments, "person");
  if (!person) return tool_error(person.error());
  std::expected<std::vector<FactRow>, vault::VaultError> rows;
  {
    auto index = vault.lock_index();
    rows = query_claims(*index, *topic, *person);
  }
  if (!rows) return tool_error("vault error: " + rows.error().message());
  return fact_rows_reply("claims", *rows);
}

// Rows are ordered by meeting id and then by start time within the meeting, so the sequence
// between meetings follows their ids.
ToolOutput topic_timeline(vault::Vault& vault, const Json& arguments) {
  return related_facts_tool(vault, arguments, "topic", "topic", kTopicRelations, "timeline");
}

// Takes the same path as topic_timeline but follows "mentions" relations alone, and the rows
// appear under "mentions" in the reply.
ToolOutput org_mentions(vault::Vault& vault, const Json& arguments) {
  return related_facts_tool(vault, arguments, "organization", "organization", kOrganizationRelations,
                            "mentions");
}

}  // namespace kelvanto::mcp
