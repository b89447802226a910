#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvanto/base/json_error.hpp"
#include "kelvanto/vault/error.hpp"

// The people, topics, decisions, action items, claims and organisations of one meeting, as the
// side file "relations.json" beside the note holds them, each anchored to a transcript segment.
// The program only reads these files; the index's relational tables are rebuilt from them.
namespace kelvanto::vault {

inline constexpr std::string_view kRelationsFileName = "relations.json";
inline constexpr std::uint32_t kRelationalExtractionSchema = 1;

// Declaration order is the sort order of the rebuild.
enum class EntityKind { person, topic, decision, action_item, claim, organization };
enum class RelationKind { attended, stated, assigned, about, mentions, supersedes, carries_over, stance };

std::string_view entity_kind_name(EntityKind kind);
std::string_view relation_kind_name(RelationKind kind);
// Person, topic and organization records of all meetings share one entity per label.
bool is_shared_entity(EntityKind kind);

struct Citation {
  std::string meeting_id;
  std::string segment_id;
  std::uint64_t start_ms = 0;
  friend bool operator==(const Citation&, const Citation&) = default;
};

struct EntityRecord {
  std::string id;
  EntityKind kind = EntityKind::person;
  std::string text;
  Citation citation;
  std::string source = "generated";
  std::string confidence = "high";
  std::optional<std::string> status;
  std::optional<std::string> subtype;
  std::optional<std::string> due_date;
  std::optional<std::string> polarity;
  std::optional<std::string> contact_slug;
  std::optional<std::string> organization_kind;
  friend bool operator==(const EntityRecord&, const EntityRecord&) = default;
};

struct RelationRecord {
  std::string id;
  RelationKind kind = RelationKind::attended;
  std::string from;
  std::string to;
  Citation citation;
  std::string source = "generated";
  std::string confidence = "high";
  std::optional<std::string> polarity;
  friend bool operator==(const RelationRecord&, const RelationRecord&) = default;
};

struct RelationalExtraction {
  std::uint32_t schema_version = kRelationalExtractionSchema;
  std::string meeting_id;
  bool claims_gate_passed = false;
  std::vector<EntityRecord> entities;
  std::vector<RelationRecord> relations;

  // One JSON object; unknown keys are skipped, a known key given twice fails, an optional text
  // given as null counts as absent.
  static std::expected<RelationalExtraction, base::json::Error> from_json(std::string_view bytes);

  // The first broken rule, as the message the error kind carries. Touches no file.
  std::expected<void, std::string> validate() const;

  friend bool operator==(const RelationalExtraction&, const RelationalExtraction&) = default;
};

// The side file of the note file `note_path`: "<note path without extension>/relations.json".
std::filesystem::path relations_side_file(const std::filesystem::path& note_path);

// Reads and parses a side file: an unreadable file is `Io`, a bad document `Json`.
std::expected<RelationalExtraction, VaultError> read_relational_extraction(const std::filesystem::path& path);

// Letters and numbers kept (ASCII letters lowered), everything else a separator; the words joined
// with single spaces: "Acme, Inc." becomes "acme inc".
std::string normalize_entity_label(std::string_view text);
// The name other callers know it by.
inline std::string normalize_label(std::string_view text) {
  return normalize_entity_label(text);
}

// "<kind>-" and 24 hex digits of SHA-256 over the kind and the normalised label (shared kinds) or
// the meeting id and the record id (the others).
std::string relational_entity_id(EntityKind kind, std::string_view normalized_label,
                                 std::string_view meeting_id, std::string_view record_id);

}  // namespace kelvanto::vault
