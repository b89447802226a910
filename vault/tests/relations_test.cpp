// The relations side file: reading, validation, citations against the note's transcript, and the
// rebuild of the index's relational tables.
#include "kelvanto/vault/relations.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "index_test_support.hpp"
#include "kelvanto/vault/relations_index.hpp"
#include "kelvanto/vault/relations_transcript.hpp"

namespace kelvanto::vault {
namespace {

namespace fs = std::filesystem;
using testing::TempVault;

// The last two segments matter most: one has a blank id and one has none, so a reader has to name
// them by position. Nothing else about them is wrong, and their start times remain usable in
// citations.
constexpr std::string_view kTranscript = R"({
  "model": "whisper-small",
  "segments": [
    {"id": "seg-0", "start_ms": 0, "end_ms": 1000, "text": "Hello", "confidence": 0.5},
    {"id": "seg-1", "start_ms": 1000, "end_ms": 2000, "text": "Budget"},
    {"id": "  ", "start_ms": 2000, "end_ms": 3000},
    {"start_ms": 3000, "end_ms": 4000, "speaker": "SPEAKER_01"}
  ]
})";

Citation cite(std::string meeting, std::string segment, std::uint64_t start) {
  return Citation{std::move(meeting), std::move(segment), start};
}

// The default citation, seg-1 at 1000 ms, is a real segment of kTranscript, so a record built with
// defaults also passes the check against a transcript. Source, confidence and status keep the
// record's own defaults.
EntityRecord entity(std::string id, EntityKind kind, std::string text, std::string meeting = "m1",
                    std::string segment = "seg-1", std::uint64_t start = 1000) {
  EntityRecord record;
  record.id = std::move(id);
  record.kind = kind;
  record.text = std::move(text);
  record.citation = cite(std::move(meeting), std::move(segment), start);
  return record;
}

// Cites seg-0 at 0, the first segment of kTranscript. The endpoints are record ids within the same
// extraction, not the derived ids stored in the index.
RelationRecord relation(std::string id, RelationKind kind, std::string from, std::string to,
                        std::string meeting = "m1") {
  RelationRecord record;
  record.id = std::move(id);
  record.kind = kind;
  record.from = std::move(from);
  record.to = std::move(to);
  record.citation = cite(std::move(meeting), "seg-0", 0);
  return record;
}

// The smallest extraction that has both entities and a relation and still validates. The meeting
// id goes into every citation as well, because validation refuses a citation that names another
// meeting. Tests start from this and break one thing at a time.
RelationalExtraction extraction(std::string meeting = "m1") {
  RelationalExtraction x;
  x.meeting_id = meeting;
  x.entities = {entity("p1", EntityKind::person, "Ana Lima", meeting),
                entity("t1", EntityKind::topic, "Budget review", meeting)};
  x.relations = {relation("r1", RelationKind::about, "p1", "t1", meeting)};
  return x;
}

// A note with id `id` under meetings/, its transcript beside it when given.
void add_note(TempVault& temp, const std::string& id, std::optional<std::string_view> transcript,
              std::string reference = "") {
  // The note and the folder for its side files share this base name, so "<base>.md" sits next to
  // "<base>/transcript.json".
  const std::string base = "2025-03-05T1407-" + id;
  const fs::path path = temp.meetings() / "2025" / "03" / (base + ".md");
  Frontmatter header = testing::note_header(id, "Meeting " + id);
  // With a transcript, the file is written at its usual place and `reference` only changes how the
  // header spells the path. With a reference alone, the header names a path but no file is
  // created, which lets a test point at something it has set up itself. With neither, the header
  // has no transcript.
  if (transcript) {
    testing::write_file(path.parent_path() / base / "transcript.json", *transcript);
    header.transcript =
        TranscriptRef::plain(reference.empty() ? "./" + base + "/transcript.json" : reference);
  } else if (!reference.empty()) {
    header.transcript = TranscriptRef::plain(reference);
  }
  testing::write_and_index(temp.vault(), path, header, "## Transcript\n\nHello\n");
}

TEST(RelationalExtraction, ReadsDefaultsAndRefusesMalformedFiles) {
  // The unknown key "extra" is ignored, and a null status or relations value reads the same as a
  // missing one. Source, confidence and claims_gate_passed are left out so that their defaults
  // show.
  auto read = RelationalExtraction::from_json(R"({
    "schema_version": 1, "meeting_id": "m1", "extra": [1, 2],
    "entities": [{"id": "p1", "kind": "person", "text": "Ana", "status": null,
                  "citation": {"meeting_id": "m1", "segment_id": "seg-0", "start_ms": 0}}],
    "relations": null
  })");
  ASSERT_TRUE(read.has_value()) << read.error().to_string();
  EXPECT_FALSE(read->claims_gate_passed);
  ASSERT_EQ(read->entities.size(), 1u);
  EXPECT_EQ(read->entities[0].source, "generated");
  EXPECT_EQ(read->entities[0].confidence, "high");
  EXPECT_EQ(read->entities[0].status, std::nullopt);
  EXPECT_TRUE(read->relations.empty());

  const std::pair<std::string_view, std::string_view> bad[] = {
      {R"({"schema_version": 1, "meeting_id": "m1", "meeting_id": "m2"})", "duplicate field `meeting_id`"},
      {R"({"meeting_id": "m1"})", "missing field `schema_version`"},
      {R"({"schema_version": 1, "meeting_id": "m1", "entities": [{"id": "x", "kind": "robot", "text": "a",
          "citation": {"meeting_id": "m1", "segment_id": "s", "start_ms": 0}}]})",
       "unknown variant `robot`"},
      {R"({"schema_version": 1, "meeting_id": "m1"} x)", "trailing characters"},
  };
  for (const auto& [text, message] : bad) {
    auto failed = RelationalExtraction::from_json(text);
    ASSERT_FALSE(failed.has_value()) << text;
    // A substring match, so the parser may add a position or other context around the message.
    EXPECT_NE(failed.error().message.find(message), std::string::npos) << failed.error().message;
  }
}

TEST(RelationalExtraction, ValidationReportsTheFirstBrokenRule) {
  struct Case {
    const char* name;
    std::function<void(RelationalExtraction&)> change;
    std::string message;
  };
  // Some changes break more than one rule, so these cases also fix the order of the checks.
  // Setting meeting_id to "m 1" makes every citation mismatch too, yet the bad id is reported.
  // Renaming t1 to p1 leaves r1 pointing at nothing, yet the duplicate entity is reported.
  const Case cases[] = {
      {"schema 2", [](auto& x) { x.schema_version = 2; }, "unsupported relational schema 2 (expected 1)"},
      {"meeting with space", [](auto& x) { x.meeting_id = "m 1"; },
       "meeting_id is blank or contains unsupported characters"},
      {"empty meeting", [](auto& x) { x.meeting_id = ""; },
       "meeting_id is blank or contains unsupported characters"},
      {"duplicate entity", [](auto& x) { x.entities[1].id = "p1"; }, "duplicate or invalid entity id p1"},
      {"blank text", [](auto& x) { x.entities[0].text = " \u00a0"; }, "entity text must not be blank"},
      {"other meeting", [](auto& x) { x.entities[0].citation.meeting_id = "m2"; },
       "citation meeting_id does not match artifact meeting_id"},
      {"bad segment", [](auto& x) { x.entities[0].citation.segment_id = "seg/1"; },
       "citation segment_id is blank or invalid"},
      {"source Manual", [](auto& x) { x.entities[0].source = "Manual"; },
       "source must be manual or generated"},
      {"confidence", [](auto& x) { x.relations[0].confidence = "certain"; },
       "confidence must be high, medium or low"},
      {"duplicate relation", [](auto& x) { x.relations.push_back(x.relations[0]); },
       "duplicate or invalid relation id r1"},
      {"to a relation",
       [](auto& x) { x.relations.push_back(relation("r2", RelationKind::about, "p1", "r1")); },
       "relation r2 references an entity outside this artifact"},
  };
  for (const Case& c : cases) {
    // A new extraction for each case, so that no change carries over into the next one.
    RelationalExtraction x = extraction();
    c.change(x);
    auto valid = x.validate();
    ASSERT_FALSE(valid.has_value()) << c.name;
    EXPECT_EQ(valid.error(), c.message) << c.name;
  }

  // The meeting id uses a hyphen, dot, colon and underscore, the punctuation that the
  // blank-or-unsupported check has to let through.
  RelationalExtraction shared_ids = extraction("01J-abc.def:9_x");
  shared_ids.relations[0].id = "p1";  // an entity and a relation may share an id
  EXPECT_TRUE(shared_ids.validate().has_value());
}

TEST(RelationalLabels, NormaliseAndDeriveStableIds) {
  // A run of punctuation and spaces becomes one space and the ends are trimmed: in "Acme, Inc."
  // the comma and space collapse together and the final dot disappears.
  EXPECT_EQ(normalize_entity_label("Acme, Inc."), "acme inc");
  EXPECT_EQ(normalize_entity_label("  budget  Review! "), "budget review");
  EXPECT_EQ(normalize_entity_label("\u00c9cole  N\u00b02"), "\u00c9cole n 2");  // only ASCII lowered
  // The same topic label gives the same id whatever the meeting and record id, which is what lets
  // meetings share an entity. The literal digests guard the derivation itself: a change to it
  // would give existing entities new ids.
  EXPECT_EQ(relational_entity_id(EntityKind::topic, "budget review", "m1", "t1"),
            "topic-b9d6d500aeab306a352d24ad");
  EXPECT_EQ(relational_entity_id(EntityKind::topic, "budget review", "m2", "t9"),
            "topic-b9d6d500aeab306a352d24ad");
  EXPECT_EQ(relational_entity_id(EntityKind::decision, "whatever", "m1", "d1"),
            "decision-5983faa3fbc1c7b427dc4b72");
  EXPECT_EQ(relations_side_file("meetings/x.md"), fs::path("meetings/x/relations.json"));
}

TEST(RelationalCitations, ResolveAgainstTheNotesTranscript) {
  TempVault temp;
  add_note(temp, "m1", kTranscript);
  add_note(temp, "bare", std::nullopt);

  auto segments = read_transcript_segments(temp.vault(), "m1");
  // Two layers: the outer value is missing when reading failed, the inner one when the note has no
  // transcript.
  ASSERT_TRUE(segments.has_value() && segments->has_value());
  ASSERT_EQ((*segments)->size(), 4u);
  // Both the blank id and the missing one are replaced by "seg-" and the zero-based position, so
  // index 2 becomes seg-2 and index 3 becomes seg-3.
  EXPECT_EQ((**segments)[2].id, "seg-2");
  EXPECT_EQ((**segments)[3].id, "seg-3");
  EXPECT_EQ((**segments)[3].speaker, "SPEAKER_01");

  RelationalExtraction x = extraction();
  // A citation may use a positional id: seg-3 resolves because its start, 3000, also matches.
  x.entities.push_back(entity("t2", EntityKind::topic, "Unnamed", "m1", "seg-3", 3000));
  EXPECT_TRUE(verify_relational_extraction(temp.vault(), x).has_value());

  // The start must match exactly. One millisecond off is refused even though segment seg-3 exists.
  x.entities.back().citation.start_ms = 3001;
  auto wrong_start = check_citation(temp.vault(), x);
  ASSERT_FALSE(wrong_start.has_value());
  EXPECT_EQ(wrong_start.error().message(),
            "invalid relational extraction: citation (seg-3, 3001) does not resolve in meeting m1");

  // There is nothing to cite here, so the refusal comes from the missing transcript alone and not
  // from an unresolved citation.
  RelationalExtraction empty;
  empty.meeting_id = "bare";
  auto no_transcript = check_citation(temp.vault(), empty);
  ASSERT_FALSE(no_transcript.has_value());
  EXPECT_EQ(no_transcript.error().message(),
            "invalid relational extraction: a relational artifact requires a transcript sidecar");
}

TEST(RelationalCitations, TranscriptPathsThatLeaveTheVaultCountAsAbsent) {
  TempVault temp;
  testing::write_file(temp.root().parent_path() / "secret.json", kTranscript);
  fs::create_directories(temp.meetings() / "2025" / "03" / "2025-03-05T1407-linked");
  // The link's own path lies inside the vault and only its target is outside, so comparing the
  // written path with the root would not be enough.
  fs::create_symlink(temp.root().parent_path() / "secret.json",
                     temp.meetings() / "2025" / "03" / "2025-03-05T1407-linked" / "transcript.json");
  // Four steps up from meetings/2025/03 pass 2025, meetings and the vault root, and end in the
  // folder that holds the vault, where secret.json was written.
  add_note(temp, "climbs", std::nullopt, "../../../../secret.json");
  add_note(temp, "absolute", std::nullopt, (temp.root().parent_path() / "secret.json").string());
  add_note(temp, "linked", std::nullopt, "./2025-03-05T1407-linked/transcript.json");
  // Dots in a path are not refused as such: "../03/./" leads back into the note's own folder, so
  // this one resolves.
  add_note(temp, "inside", kTranscript, "../03/./2025-03-05T1407-inside/transcript.json");

  for (const char* id : {"climbs", "absolute", "linked"}) {
    auto path = transcript_path(temp.vault(), id);
    // Leaving the vault is no error: the call succeeds with an empty optional, the same answer an
    // unknown note id gets below.
    ASSERT_TRUE(path.has_value()) << id;
    EXPECT_EQ(*path, std::nullopt) << id;
  }
  auto inside = transcript_path(temp.vault(), "inside");
  ASSERT_TRUE(inside.has_value() && inside->has_value());
  EXPECT_TRUE(fs::exists(**inside));
  EXPECT_EQ(*transcript_path(temp.vault(), "no-such-note"), std::nullopt);
}

// Rebuilds the relational tables directly from extractions, without side files or transcripts, and
// reads the rows back with SQL. Each helper takes the index lock for its own call only.
class RelationalRebuild : public ::testing::Test {
 protected:
  std::int64_t count(const char* table) { return temp.count(std::string("SELECT COUNT(*) FROM ") + table); }
  std::string text(const std::string& sql) {
    LockedIndex index = temp.vault().lock_index();
    auto statement = Statement::prepare(index->db(), sql);
    // A failed prepare, a missing row and a SQL NULL all give this marker, so a comparison fails
    // with readable text and an empty string stays distinct from no value.
    if (!statement || !statement->step().value_or(false) || statement->column_is_null(0)) return "<null>";
    return std::string(statement->column_text(0));
  }
  std::expected<void, VaultError> replace(const std::vector<RelationalExtraction>& extractions) {
    LockedIndex index = temp.vault().lock_index();
    return replace_relational(*index, extractions);
  }

  TempVault temp;
};

TEST_F(RelationalRebuild, SharedEntitiesMeetAcrossMeetings) {
  RelationalExtraction first = extraction("m1");
  RelationalExtraction second = extraction("m2");
  // Differs from "Ana Lima" in case and spacing only, so both normalise to "ana lima" and must
  // share one entity.
  second.entities[0].text = "  ana  LIMA ";
  first.entities[0].contact_slug = "ana-lima";
  second.entities[1].text = "budget  Review!";
  ASSERT_TRUE(replace({first, second}).has_value());

  // Two meetings with two entities each give four facts, but the labels meet in pairs and leave
  // two entities. Relations are not merged: each meeting keeps its own r1.
  EXPECT_EQ(count("relational_entities"), 2);
  EXPECT_EQ(count("relational_facts"), 4);
  EXPECT_EQ(count("relational_relations"), 2);
  // Meeting and record id are left empty because a person's id depends on the normalised label
  // alone.
  const std::string person = relational_entity_id(EntityKind::person, "ana lima", "", "");
  // The first record in sort order names the entity ("  ana  LIMA " sorts before "Ana Lima");
  // the later one still fills the missing contact.
  EXPECT_EQ(text("SELECT label FROM relational_entities WHERE entity_id = '" + person + "'"), "ana  LIMA");
  EXPECT_EQ(text("SELECT contact_slug FROM relational_entities WHERE entity_id = '" + person + "'"),
            "ana-lima");
  // Fact ids carry the meeting id in front, so p1 from m1 and p1 from m2 can stand side by side.
  // The inner query sorts first to give group_concat a settled order.
  EXPECT_EQ(
      text(
          "SELECT group_concat(fact_id, ',') FROM (SELECT fact_id FROM relational_facts WHERE entity_id = '" +
          person + "' ORDER BY fact_id)"),
      "m1:p1,m2:p1");
  EXPECT_EQ(text("SELECT source || '/' || confidence || '/' || start_ms FROM relational_facts WHERE fact_id "
                 "= 'm1:t1'"),
            "generated/high/1000");
  EXPECT_EQ(text("SELECT relation_id FROM relational_relations WHERE meeting_id = 'm2'"), "m2:r1");

  // A rebuild replaces everything, so an empty list clears all three tables.
  ASSERT_TRUE(replace({}).has_value());
  EXPECT_EQ(count("relational_entities") + count("relational_facts") + count("relational_relations"), 0);
}

TEST_F(RelationalRebuild, ClaimsEnterOnlyThroughTheGate) {
  RelationalExtraction x = extraction();
  x.entities.push_back(entity("c1", EntityKind::claim, "Costs will drop"));
  x.relations.push_back(relation("r2", RelationKind::stated, "p1", "c1"));
  // Joins two entities that are both kept, p1 and t1, so if it is dropped the reason is its kind
  // and not a missing endpoint.
  x.relations.push_back(relation("r3", RelationKind::stance, "p1", "t1"));
  ASSERT_TRUE(replace({x}).has_value());
  // With the gate closed the claim c1 is left out, and both the stated and the stance relation go
  // with it. The person, the topic and the "about" relation remain.
  EXPECT_EQ(count("relational_facts"), 2);
  EXPECT_EQ(text("SELECT group_concat(kind) FROM relational_relations"), "about");

  x.claims_gate_passed = true;
  // The same records with only the flag changed: all three facts and all three relations now
  // enter.
  ASSERT_TRUE(replace({x}).has_value());
  EXPECT_EQ(count("relational_facts"), 3);
  EXPECT_EQ(count("relational_relations"), 3);
}

TEST_F(RelationalRebuild, AFailedRebuildKeepsThePreviousRows) {
  ASSERT_TRUE(replace({extraction("m1")}).has_value());

  RelationalExtraction invalid = extraction("m2");
  invalid.entities[0].source = "Manual";
  // The valid m3 comes before the invalid m2, so a rebuild that wrote as it validated would leave
  // m3 rows behind or lose those of m1.
  auto refused = replace({extraction("m3"), invalid});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), VaultError::Kind::InvalidRelationalExtraction);

  // Same meeting and record id twice: the fact's primary key fails inside the transaction.
  auto clash = replace({extraction("m2"), extraction("m2")});
  ASSERT_FALSE(clash.has_value());
  EXPECT_EQ(clash.error().kind(), VaultError::Kind::Sqlite);

  // After both failures, one refused by validation and one by SQLite, the two facts of m1 are all
  // there is.
  EXPECT_EQ(text("SELECT group_concat(DISTINCT meeting_id) FROM relational_facts"), "m1");
  EXPECT_EQ(count("relational_facts"), 2);
}

}  // namespace
}  // namespace kelvanto::vault
