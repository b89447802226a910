/*
 * Rebuilds the relational tables of the index from a full set of extractions. All extractions are
 * validated before the database is touched, then the old rows are deleted and the new ones
 * inserted within one transaction. Entities go in first, each record adding a fact row, while
 * records that share an entity id share one entity row. A map from record to entity id, filled on
 * the way, then resolves the ends of the relations.
 */
#include "kelvanto/vault/relations_index.hpp"

#include <algorithm>
#include <map>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "kelvanto/base/unicode.hpp"
#include "kelvanto/vault/index_db.hpp"
#include "kelvanto/vault/index_db_statement.hpp"

namespace kelvanto::vault {

namespace {

// Several records can yield the same entity id. The first one inserted sets the label; later ones
// only fill in a contact slug or organization kind that is still null. With "Budget" and "budget!"
// as topics, both normalize to "budget" and the row keeps "Budget", which sorts first.
constexpr std::string_view kInsertEntity =
    "INSERT INTO relational_entities(entity_id, kind, label, normalized_label, contact_slug, "
    "organization_kind) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT(entity_id) DO UPDATE SET "
    "contact_slug = COALESCE(relational_entities.contact_slug, excluded.contact_slug), "
    "organization_kind = COALESCE(relational_entities.organization_kind, excluded.organization_kind)";
constexpr std::string_view kInsertFact =
    "INSERT INTO relational_facts(fact_id, entity_id, source_record_id, meeting_id, text, status, due_date, "
    "polarity, source, confidence, subtype, segment_id, start_ms) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)";
constexpr std::string_view kInsertRelation =
    "INSERT INTO relational_relations(relation_id, kind, source_entity_id, target_entity_id, meeting_id, "
    "polarity, source, confidence, segment_id, start_ms) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)";

// Points into the caller's extractions, which must outlive it. The normalized label is computed
// once and serves both the sort and the entity id.
struct SelectedEntity {
  const RelationalExtraction* extraction;
  const EntityRecord* entity;
  std::string normalized;
};

struct SelectedRelation {
  const RelationalExtraction* extraction;
  const RelationRecord* relation;
};

// Every bind and step of one statement, so a failure can be returned from a single place.
class Binder {
 public:
  // Parameters are bound by position, starting at 1, so the calls in a chain must follow the order
  // of ?1, ?2 and so on in the SQL.
  explicit Binder(Statement& statement) : statement_(statement) {}

  Binder& text(std::string_view value) {
    // After a failure the remaining binds are skipped, so the first error is the one that run()
    // returns.
    if (ok()) remember(statement_.bind_text(next_++, value));
    return *this;
  }
  Binder& optional_text(const std::optional<std::string>& value) {
    if (ok()) remember(statement_.bind_text(next_++, value));
    return *this;
  }
  Binder& integer(std::uint64_t value) {
    if (ok()) remember(statement_.bind_int64(next_++, static_cast<std::int64_t>(value)));
    return *this;
  }
  // Skips execution if a bind failed, but resets the statement either way, since the same prepared
  // statement is bound again for the next record.
  std::expected<void, VaultError> run() {
    if (ok()) remember(statement_.run());
    statement_.reset();
    next_ = 1;
    if (!ok()) return std::unexpected(std::move(*error_));
    return {};
  }

 private:
  bool ok() const { return !error_; }
  void remember(std::expected<void, VaultError> result) {
    if (!result) error_ = std::move(result.error());
  }

  Statement& statement_;
  int next_ = 1;
  std::optional<VaultError> error_;
};

// Leaves out claims of extractions whose gate did not pass. The sort puts records with the same
// kind and label next to each other and breaks ties by text, meeting and record id, so which
// record sets a shared entity's label does not depend on the order of the extractions.
std::vector<SelectedEntity> selected_entities(std::span<const RelationalExtraction> extractions) {
  std::vector<SelectedEntity> selected;
  for (const RelationalExtraction& extraction : extractions) {
    for (const EntityRecord& entity : extraction.entities) {
      if (entity.kind == EntityKind::claim && !extraction.claims_gate_passed) continue;
      selected.push_back({&extraction, &entity, normalize_entity_label(entity.text)});
    }
  }
  std::ranges::stable_sort(selected, [](const SelectedEntity& a, const SelectedEntity& b) {
    return std::tie(a.entity->kind, a.normalized, a.entity->text, a.extraction->meeting_id, a.entity->id) <
           std::tie(b.entity->kind, b.normalized, b.entity->text, b.extraction->meeting_id, b.entity->id);
  });
  return selected;
}

// Stances are held back by the same gate as claims.
std::vector<SelectedRelation> selected_relations(std::span<const RelationalExtraction> extractions) {
  std::vector<SelectedRelation> selected;
  for (const RelationalExtraction& extraction : extractions) {
    for (const RelationRecord& relation : extraction.relations) {
      if (relation.kind == RelationKind::stance && !extraction.claims_gate_passed) continue;
      selected.push_back({&extraction, &relation});
    }
  }
  std::ranges::stable_sort(selected, [](const SelectedRelation& a, const SelectedRelation& b) {
    return std::tie(a.extraction->meeting_id, a.relation->kind, a.relation->id) <
           std::tie(b.extraction->meeting_id, b.relation->kind, b.relation->id);
  });
  return selected;
}

// Each failure returns before the commit at the end, so the new rows are committed only when all
// of them went in.
std::expected<void, VaultError> rebuild(sqlite3* db, std::span<const RelationalExtraction> extractions) {
  auto transaction = Transaction::begin(db);
  if (!transaction) return std::unexpected(std::move(transaction.error()));
  // Relations and facts carry entity ids, so they are cleared before the entities they refer to.
  for (std::string_view table : {"relational_relations", "relational_facts", "relational_entities"}) {
    if (auto cleared = execute(db, std::string("DELETE FROM ") + std::string(table)); !cleared)
      return cleared;
  }

  auto insert_entity = Statement::prepare(db, kInsertEntity);
  if (!insert_entity) return std::unexpected(std::move(insert_entity.error()));
  auto insert_fact = Statement::prepare(db, kInsertFact);
  if (!insert_fact) return std::unexpected(std::move(insert_fact.error()));
  auto insert_relation = Statement::prepare(db, kInsertRelation);
  if (!insert_relation) return std::unexpected(std::move(insert_relation.error()));

  // (meeting id, record id) of every stored entity → its entity id.
  std::map<std::pair<std::string_view, std::string_view>, std::string> stored;
  for (const SelectedEntity& selected : selected_entities(extractions)) {
    const EntityRecord& entity = *selected.entity;
    const std::string& meeting_id = selected.extraction->meeting_id;
    // Not unique per record: two meetings that both mention the topic "budget" get the same id
    // here, and with it one entity row but two facts.
    const std::string entity_id =
        relational_entity_id(entity.kind, selected.normalized, meeting_id, entity.id);
    const std::string_view label = base::unicode::trim(entity.text);
    if (auto done = Binder(*insert_entity)
                        .text(entity_id)
                        .text(entity_kind_name(entity.kind))
                        .text(label)
                        .text(selected.normalized)
                        .optional_text(entity.contact_slug)
                        .optional_text(entity.organization_kind)
                        .run();
        !done)
      return done;
    // The fact id joins meeting and record, as in "m1:e2". That joined text is a temporary that
    // lives until the whole chain, run() included, has finished, so the view passed to the binder
    // stays valid.
    if (auto done = Binder(*insert_fact)
                        .text(meeting_id + ":" + entity.id)
                        .text(entity_id)
                        .text(entity.id)
                        .text(meeting_id)
                        .text(label)
                        .optional_text(entity.status)
                        .optional_text(entity.due_date)
                        .optional_text(entity.polarity)
                        .text(entity.source)
                        .text(entity.confidence)
                        .optional_text(entity.subtype)
                        .text(entity.citation.segment_id)
                        .integer(entity.citation.start_ms)
                        .run();
        !done)
      return done;
    // The key views point into the extractions, not into locals of this loop, so they still hold
    // in the relation loop below.
    stored.emplace(std::pair<std::string_view, std::string_view>(meeting_id, entity.id), entity_id);
  }

  for (const SelectedRelation& selected : selected_relations(extractions)) {
    const RelationRecord& relation = *selected.relation;
    const std::string& meeting_id = selected.extraction->meeting_id;
    // Looked up together with the meeting because record ids are unique only within one
    // extraction; "e1" may occur in several.
    const auto from = stored.find({meeting_id, relation.from});
    const auto to = stored.find({meeting_id, relation.to});
    if (from == stored.end() || to == stored.end()) continue;  // points at a claim kept out by the gate
    if (auto done = Binder(*insert_relation)
                        .text(meeting_id + ":" + relation.id)
                        .text(relation_kind_name(relation.kind))
                        .text(from->second)
                        .text(to->second)
                        .text(meeting_id)
                        .optional_text(relation.polarity)
                        .text(relation.source)
                        .text(relation.confidence)
                        .text(relation.citation.segment_id)
                        .integer(relation.citation.start_ms)
                        .run();
        !done)
      return done;
  }
  return transaction->commit();
}

}  // namespace

// Replaces everything stored, so the caller passes the extractions of all meetings to keep, not
// just the changed ones; an empty span empties the tables. One invalid extraction rejects the
// whole set and leaves the stored rows as they were.
std::expected<void, VaultError> replace_relational(VaultIndex& index,
                                                   std::span<const RelationalExtraction> extractions) {
  for (const RelationalExtraction& extraction : extractions) {
    if (auto valid = extraction.validate(); !valid)
      return std::unexpected(VaultError::invalid_relational_extraction(valid.error()));
  }
  return rebuild(index.db(), extractions);
}

}  // namespace kelvanto::vault
