/*
 * Reads the entities and relations extracted from one meeting, checks them and derives the ids
 * under which they are stored. Parsing goes through tables of field decoders that write straight
 * into a record, and it settles only the JSON shape. The rules between records, such as unique ids
 * and relation ends that exist, are checked by a separate validation call that reading does not
 * make. Label normalizing and id hashing belong together: the normalized label is what lets the
 * same person or topic get one id across meetings.
 */
#include "kelvanto/vault/relations.hpp"

#include <fmt/format.h>

#include <array>
#include <span>

#include "kelvanto/base/file_read.hpp"
#include "kelvanto/base/json.hpp"
#include "kelvanto/base/sha256.hpp"
#include "kelvanto/base/unicode.hpp"

namespace kelvanto::vault {

namespace json = base::json;

namespace {

// The position in this array is the enum's numeric value in both directions: decoding casts the
// index found here to the enum, and entity_kind_name indexes with the enum. Reordering must be
// done in both places. The names are also hashed into entity ids, so changing one changes the ids
// of that kind.
constexpr std::array<std::string_view, 6> kEntityKindNames = {"person",      "topic", "decision",
                                                              "action_item", "claim", "organization"};
// Tied to RelationKind by position in the same way as the entity names above.
constexpr std::array<std::string_view, 8> kRelationKindNames = {
    "attended", "stated", "assigned", "about", "mentions", "supersedes", "carries_over", "stance"};

// The decoder keeps references to both the name table and the target, so both must outlive the
// returned field; the tables here are constants and the targets are locals of the parser that runs
// the decode.
template <class Enum, std::size_t N>
json::Field enum_field(std::string_view key, const std::array<std::string_view, N>& names, Enum& target) {
  return json::Field{key, true,
                     [&names, &target](const json::Value& value) -> std::expected<void, json::Error> {
                       auto index = json::decode_variant(value, names);
                       if (!index) return std::unexpected(std::move(index.error()));
                       target = static_cast<Enum>(*index);
                       return {};
                     }};
}

// A text with a default: missing and null both keep the default.
json::Field defaulted_text(std::string_view key, std::string& target) {
  return json::Field{key, false, [&target](const json::Value& value) -> std::expected<void, json::Error> {
                       auto text = json::decode<std::optional<std::string>>(value);
                       if (!text) return std::unexpected(std::move(text.error()));
                       if (*text) target = std::move(**text);
                       return {};
                     }};
}

// Null counts as an empty list. The first item that fails ends the decode with its error; items
// before it are already in the target, which does no harm because the parser then returns the
// error and drops the whole record.
template <class Record, class Parse>
json::Field list_field(std::string_view key, std::vector<Record>& target, Parse parse) {
  return json::Field{key, false,
                     [&target, parse](const json::Value& value) -> std::expected<void, json::Error> {
                       if (value.is_null()) return {};
                       auto items = json::decode_array(value);
                       if (!items) return std::unexpected(std::move(items.error()));
                       for (const json::Value& item : *items) {
                         auto record = parse(item);
                         if (!record) return std::unexpected(std::move(record.error()));
                         target.push_back(std::move(*record));
                       }
                       return {};
                     }};
}

std::expected<Citation, json::Error> parse_citation(const json::Value& value) {
  Citation citation;
  const json::Field fields[] = {json::field("meeting_id", citation.meeting_id),
                                json::field("segment_id", citation.segment_id),
                                json::field("start_ms", citation.start_ms)};
  if (auto decoded = json::decode_fields(value, "struct Citation", fields); !decoded)
    return std::unexpected(std::move(decoded.error()));
  return citation;
}

// Parses into a separate citation and moves it over only on success, so a failed decode leaves the
// target as it was.
json::Field citation_field(Citation& target) {
  return json::Field{"citation", true,
                     [&target](const json::Value& value) -> std::expected<void, json::Error> {
                       auto citation = parse_citation(value);
                       if (!citation) return std::unexpected(std::move(citation.error()));
                       target = std::move(*citation);
                       return {};
                     }};
}

// The decoders write into the local record while decode_fields runs, so the record has to be
// declared before the table. Source and confidence accept whatever text is given here; their
// allowed values are checked in validate().
std::expected<EntityRecord, json::Error> parse_entity(const json::Value& value) {
  EntityRecord entity;
  const json::Field fields[] = {
      json::field("id", entity.id),
      enum_field("kind", kEntityKindNames, entity.kind),
      json::field("text", entity.text),
      citation_field(entity.citation),
      defaulted_text("source", entity.source),
      defaulted_text("confidence", entity.confidence),
      json::field("status", entity.status),
      json::field("subtype", entity.subtype),
      json::field("due_date", entity.due_date),
      json::field("polarity", entity.polarity),
      json::field("contact_slug", entity.contact_slug),
      json::field("organization_kind", entity.organization_kind),
  };
  if (auto decoded = json::decode_fields(value, "struct EntityRecord", fields); !decoded)
    return std::unexpected(std::move(decoded.error()));
  return entity;
}

std::expected<RelationRecord, json::Error> parse_relation(const json::Value& value) {
  RelationRecord relation;
  const json::Field fields[] = {
      json::field("id", relation.id),
      enum_field("kind", kRelationKindNames, relation.kind),
      json::field("from", relation.from),
      json::field("to", relation.to),
      citation_field(relation.citation),
      defaulted_text("source", relation.source),
      defaulted_text("confidence", relation.confidence),
      json::field("polarity", relation.polarity),
  };
  if (auto decoded = json::decode_fields(value, "struct RelationRecord", fields); !decoded)
    return std::unexpected(std::move(decoded.error()));
  return relation;
}

// Accepts one or more ASCII letters, digits, "-", ".", ":" or "_". So "seg:12" passes, while an
// empty text, "seg 12" and any accented letter fail.
bool is_identifier(std::string_view text) {
  if (text.empty()) return false;
  for (const char c : text) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// A record may cite only the meeting its artifact belongs to. The segment id is checked for its
// form alone, not looked up in a transcript, and start_ms is not checked.
std::expected<void, std::string> check_record_citation(const Citation& citation,
                                                       std::string_view meeting_id) {
  if (citation.meeting_id != meeting_id)
    return std::unexpected("citation meeting_id does not match artifact meeting_id");
  if (!is_identifier(citation.segment_id)) return std::unexpected("citation segment_id is blank or invalid");
  return {};
}

// The comparison is exact, so "High" or an empty text is refused.
std::expected<void, std::string> check_provenance(std::string_view source, std::string_view confidence) {
  if (source != "manual" && source != "generated")
    return std::unexpected("source must be manual or generated");
  if (confidence != "high" && confidence != "medium" && confidence != "low")
    return std::unexpected("confidence must be high, medium or low");
  return {};
}

// A linear search over views, not copies: the records that own the ids must stay unchanged while
// the list is in use, as they do inside the const validate().
bool contains(const std::vector<std::string_view>& ids, std::string_view id) {
  for (std::string_view seen : ids)
    if (seen == id) return true;
  return false;
}

}  // namespace

// Indexes without a range check, so the kind must be one of the enumerators that has a name in the
// table.
std::string_view entity_kind_name(EntityKind kind) {
  return kEntityKindNames[static_cast<std::size_t>(kind)];
}

std::string_view relation_kind_name(RelationKind kind) {
  return kRelationKindNames[static_cast<std::size_t>(kind)];
}

// These kinds get an id from their label alone and so merge across meetings; the others are bound
// to one meeting and record by relational_entity_id.
bool is_shared_entity(EntityKind kind) {
  return kind == EntityKind::person || kind == EntityKind::topic || kind == EntityKind::organization;
}

// Succeeds for any input of the right shape, even with duplicate ids or an unsupported schema
// number; callers need validate() before relying on those.
std::expected<RelationalExtraction, json::Error> RelationalExtraction::from_json(std::string_view bytes) {
  auto value = json::parse(bytes);
  if (!value) return std::unexpected(std::move(value.error()));
  RelationalExtraction extraction;
  std::optional<bool> gate;
  const json::Field fields[] = {
      json::field("schema_version", extraction.schema_version),
      json::field("meeting_id", extraction.meeting_id),
      json::field("claims_gate_passed", gate),
      list_field("entities", extraction.entities, parse_entity),
      list_field("relations", extraction.relations, parse_relation),
  };
  if (auto decoded = json::decode_fields(*value, "struct RelationalExtraction", fields); !decoded)
    return std::unexpected(std::move(decoded.error()));
  // A gate that was not given counts as not passed, which keeps claims and stances out of the
  // index.
  extraction.claims_gate_passed = gate.value_or(false);
  return extraction;
}

// Stops at the first broken rule and returns its message. Entities are walked before relations
// because the relation check needs the complete list of entity ids, so a relation may name any
// entity whatever its place in the file.
std::expected<void, std::string> RelationalExtraction::validate() const {
  if (schema_version != kRelationalExtractionSchema)
    return std::unexpected(fmt::format("unsupported relational schema {} (expected {})", schema_version,
                                       kRelationalExtractionSchema));
  if (!is_identifier(meeting_id))
    return std::unexpected("meeting_id is blank or contains unsupported characters");

  std::vector<std::string_view> entity_ids;
  for (const EntityRecord& entity : entities) {
    // Runs before the id is remembered; the other way round each entity would be found as its own
    // duplicate.
    if (!is_identifier(entity.id) || contains(entity_ids, entity.id))
      return std::unexpected(fmt::format("duplicate or invalid entity id {}", entity.id));
    entity_ids.push_back(entity.id);
    if (base::unicode::is_blank(entity.text))
      return std::unexpected(fmt::format("{} must not be blank", "entity text"));
    if (auto cited = check_record_citation(entity.citation, meeting_id); !cited) return cited;
    if (auto provenance = check_provenance(entity.source, entity.confidence); !provenance) return provenance;
  }

  // Kept apart from the entity ids, so an entity and a relation may share an id.
  std::vector<std::string_view> relation_ids;
  for (const RelationRecord& relation : relations) {
    if (!is_identifier(relation.id) || contains(relation_ids, relation.id))
      return std::unexpected(fmt::format("duplicate or invalid relation id {}", relation.id));
    relation_ids.push_back(relation.id);
    // Claims count as valid ends here even when the claims gate is closed; dropping such relations
    // is left to the index rebuild.
    if (!contains(entity_ids, relation.from) || !contains(entity_ids, relation.to))
      return std::unexpected(
          fmt::format("relation {} references an entity outside this artifact", relation.id));
    if (auto cited = check_record_citation(relation.citation, meeting_id); !cited) return cited;
    if (auto provenance = check_provenance(relation.source, relation.confidence); !provenance)
      return provenance;
  }
  return {};
}

// Only the last extension goes: "meetings/plan.v2.md" leads to the folder "meetings/plan.v2".
std::filesystem::path relations_side_file(const std::filesystem::path& note_path) {
  std::filesystem::path folder = note_path;
  folder.replace_extension();
  return folder / kRelationsFileName;
}

// A file that cannot be read gives an io error and one that cannot be decoded a json error. The
// result has not been through validate().
std::expected<RelationalExtraction, VaultError> read_relational_extraction(
    const std::filesystem::path& path) {
  auto bytes = base::read_whole_file(path);
  if (!bytes) return std::unexpected(VaultError::io(bytes.error()));
  auto extraction = RelationalExtraction::from_json(*bytes);
  if (!extraction) return std::unexpected(VaultError::json(extraction.error()));
  return std::move(*extraction);
}

// Each run of characters that are not alphanumeric becomes one space between words, and none at
// either end: "  Q3 -- Budget!" gives "q3 budget". Only A to Z are lowered, so "É" and "é" stay
// different. A text of punctuation alone gives an empty label.
std::string normalize_entity_label(std::string_view text) {
  std::string out;
  bool pending_space = false;
  std::size_t pos = 0;
  while (const std::optional<char32_t> c = base::unicode::next_scalar(text, pos)) {
    if (!base::unicode::is_alphanumeric(*c)) {
      pending_space = true;
      continue;
    }
    // The space is written only once another word follows, which is what drops trailing
    // separators; the check on the output drops leading ones.
    if (pending_space && !out.empty()) out += ' ';
    pending_space = false;
    const char32_t lowered = (*c >= U'A' && *c <= U'Z') ? *c - U'A' + U'a' : *c;
    base::unicode::append_utf8(out, lowered);
  }
  return out;
}

// Hashes the kind, a zero byte, and then either the label or the meeting and record ids. The first
// 12 digest bytes become 24 hex digits, so a topic's id is "topic-" and 24 digits. The same input
// always gives the same id, and any change to the recipe gives new ones.
std::string relational_entity_id(EntityKind kind, std::string_view normalized_label,
                                 std::string_view meeting_id, std::string_view record_id) {
  static constexpr char kZero = '\0';
  // The length is given explicitly because a view built from a C string would end at the zero byte
  // and be empty. The separator keeps "ab" with "c" from hashing like "a" with "bc".
  const std::string_view separator(&kZero, 1);
  base::Sha256 hash;
  hash.update(entity_kind_name(kind)).update(separator);
  if (is_shared_entity(kind)) {
    hash.update(normalized_label);
  } else {
    hash.update(meeting_id).update(separator).update(record_id);
  }
  const base::Sha256Digest digest = hash.finish();
  return fmt::format("{}-{}", entity_kind_name(kind), base::to_hex(std::span(digest).first(12)));
}

}  // namespace kelvanto::vault
