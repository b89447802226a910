// The people and relations tools through the real server on a fixture vault with contact files
// and relations side files.

#include <gtest/gtest.h>

#include "kelvanto/vault/relations.hpp"
#include "tool_router_test_support.hpp"

namespace kelvanto::mcp::testing {
namespace {

// Calls the people, claims, timeline and mentions tools through a running server and compares
// whole JSON replies. The expected rows are written once as constants, and people() and claims()
// wrap them in the reply's outer object, in the order the tool must give. The tests of the
// PeopleRelationTools suite share one server and one vault and only read from them. The tests that
// need another vault or a damaged index start a server of their own, so their changes cannot reach
// the shared one.
const std::string kPricing = "01JP4A00000000000000000001";
const std::string kPlanning = "01JP4B00000000000000000002";

// Computes the id instead of writing it out. The record c1 occurs in both meetings, as kTiers and
// kSlips, so a record id alone does not name a claim and the meeting goes in as well.
std::string claim_id(const std::string& meeting, const std::string& record) {
  return vault::relational_entity_id(vault::EntityKind::claim, "", meeting, record);
}

const Json kAlice = {{"name", "Alice"}, {"role", "CFO"}, {"slug", "alice-upper"}};
const Json kAna = {{"company", "Acme"},
                   {"email", "ana@example.com"},
                   {"name", "Ana Souza"},
                   {"role", "CEO"},
                   {"slug", "ana-souza"}};
// A list row leaves out the keys that have no value, here company, email and role; get_person
// writes null for them instead.
const Json kZoe = {{"name", "Zoe"}, {"slug", "zoe"}};
const Json kAdam = {{"name", "adam"}, {"slug", "adam"}};
const Json kAliceLower = {{"name", "alice"}, {"slug", "alice-lower"}};
const Json kBob = {
    {"company", "Anaconda Inc"}, {"email", "bob@banana.example"}, {"name", "bob"}, {"slug", "bob"}};

// Building the array from a vector makes no rows come out as [], as the tool writes it. Arrays
// compare element by element, so a wrong order fails too.
Json people(std::vector<Json> rows) {
  return Json{{"ok", true}, {"people", Json(std::move(rows))}};
}

// Claims of the two meetings, as list_claims writes them.
const Json kSeats = {{"confidence", "high"},
                     {"entity_id", claim_id(kPricing, "c2")},
                     {"kind", "claim"},
                     {"meeting_id", kPricing},
                     {"segment_id", "seg-0000"},
                     {"source", "generated"},
                     {"start_ms", 0},
                     {"text", "Seats confuse buyers"}};
// Only this claim has a polarity and a subtype; the other two rows must lack these keys, not hold
// null.
const Json kTiers = {{"confidence", "medium"}, {"entity_id", claim_id(kPricing, "c1")},
                     {"kind", "claim"},        {"meeting_id", kPricing},
                     {"polarity", "positive"}, {"segment_id", "seg-0001"},
                     {"source", "generated"},  {"start_ms", 1500},
                     {"subtype", "forecast"},  {"text", "Tiers lift revenue"}};
const Json kSlips = {{"confidence", "low"},
                     {"entity_id", claim_id(kPlanning, "c1")},
                     {"kind", "claim"},
                     {"meeting_id", kPlanning},
                     {"segment_id", "seg-0000"},
                     {"source", "manual"},
                     {"start_ms", 0},
                     {"text", "The roadmap slips"}};

Json claims(std::vector<Json> rows) {
  return Json{{"claims", Json(std::move(rows))}, {"ok", true}};
}

// SetUpTestSuite runs once, before the suite's first test. A test added here must leave the vault
// as it is, or the results of the others would depend on the order they run in.
class PeopleRelationTools : public SharedToolServerSuite {
 protected:
  static void SetUpTestSuite() {
    temp_ = std::make_unique<TempDir>();
    auto vault = copy_fixture_vault("people-vault", temp_->path());
    // Contact-shaped files outside the contacts folder and outside the vault.
    const std::string header =
        "---\nname: Secret\ncreated_at: 2025-01-01T00:00:00Z\nupdated_at: 2025-01-01T00:00:00Z\n---\n";
    write_file(vault / "meetings" / "x.md", header);
    // The slugs "../meetings/x" and "../../outside" aim at these two files. Since they exist and
    // look like contacts, a "no contact" reply cannot come from a missing or malformed file.
    write_file(temp_->path() / "outside.md", header);
    // The server starts last, so the files above are already there when it first looks at the
    // vault.
    server_ = std::make_unique<ToolServer>(temp_->path(), vault);
  }
};

TEST_F(PeopleRelationTools, ListPeopleFiltersNamesAndAliasesAndSortsByExactName) {
  // The order is by exact characters, where capitals come before small letters: Zoe stands before
  // adam, and Alice is apart from alice.
  const Json everyone = people({kAlice, kAna, kZoe, kAdam, kAliceLower, kBob});
  // Arguments that are not an object, a query that is not a string and a blank query all mean no
  // filter. Otherwise the query is trimmed and matched without regard to case as a part of a name
  // or alias: " a. SOUZA " finds Ana through her alias "A. Souza", while "acme", her company,
  // finds no one.
  const struct {
    Json arguments;
    Json expected;
  } cases[] = {
      {Json::object(), everyone},
      {Json::array(), everyone},
      {{{"query", ""}}, everyone},
      {{{"query", "   "}}, everyone},
      {{{"query", 42}}, everyone},
      {{{"query", "ANA"}}, people({kAna, kZoe})},  // a name, an alias; not bob's company or e-mail
      {{{"query", " a. SOUZA "}}, people({kAna})},
      {{{"query", "acme"}}, people({})},
  };
  for (const auto& c : cases) {
    auto reply = call("list_people", c.arguments);
    EXPECT_FALSE(reply.is_error);
    EXPECT_EQ(reply.value, c.expected) << c.arguments.dump();
  }
}

TEST_F(PeopleRelationTools, GetPersonReadsOneContactAndNeverLeavesTheContactsFolder) {
  const Json ana = {{"aliases", {"Ana", "A. Souza"}},
                    {"company", "Acme"},
                    {"email", "ana@example.com"},
                    {"name", "Ana Souza"},
                    {"notes", "\nLeads pricing.\n"},
                    {"ok", true},
                    {"path", "contacts/ana-souza.md"},
                    {"person_id", "kelvanto:person/ana-souza"},
                    {"phone", "+1 555 0100"},
                    {"role", "CEO"},
                    {"slug", "ana-souza"}};
  EXPECT_EQ(call("get_person", {{"slug", "ana-souza"}}).value, ana);
  // Outer blanks and the "kelvanto:person/" prefix are taken off, so the person_id of a reply can
  // be passed back as a slug.
  EXPECT_EQ(call("get_person", {{"slug", " \tkelvanto:person/ana-souza  "}}).value, ana);
  // The reply has the same keys for a sparse contact: missing single values are null, aliases is
  // an empty array and notes an empty string.
  EXPECT_EQ(call("get_person", {{"slug", "adam"}}).value, (Json{{"aliases", Json::array()},
                                                                {"company", nullptr},
                                                                {"email", nullptr},
                                                                {"name", "adam"},
                                                                {"notes", ""},
                                                                {"ok", true},
                                                                {"path", "contacts/adam.md"},
                                                                {"person_id", "kelvanto:person/adam"},
                                                                {"phone", nullptr},
                                                                {"role", nullptr},
                                                                {"slug", "adam"}}));
  // The length is needed because the literal has a NUL inside; without it the string would end at
  // "ana-souza", which is a real contact. It is 9 characters, the NUL and 14 more, so 24.
  const std::string with_nul("ana-souza\0/../../outside", 24);
  // The message quotes the slug after trimming and removal of the prefix, so the bare prefix gives
  // "". The prefix is matched by case: "Kelvanto:person/ana-souza" is looked up, and quoted,
  // whole.
  const struct {
    Json arguments;
    std::string message;
  } cases[] = {
      {Json::array(), "missing string argument \"slug\""},
      {{{"slug", 5}}, "missing string argument \"slug\""},
      {{{"slug", "nobody"}}, "no contact with slug \"nobody\""},
      {{{"slug", "kelvanto:person/"}}, "no contact with slug \"\""},
      {{{"slug", "Kelvanto:person/ana-souza"}}, "no contact with slug \"Kelvanto:person/ana-souza\""},
      {{{"slug", "../meetings/x"}}, "no contact with slug \"../meetings/x\""},
      {{{"slug", "../../outside"}}, "no contact with slug \"../../outside\""},
      {{{"slug", with_nul}}, "no contact with slug \"" + with_nul + "\""},
  };
  for (const auto& c : cases) {
    auto reply = call("get_person", c.arguments);
    EXPECT_TRUE(reply.is_error);
    EXPECT_EQ(reply.value, failure(c.message)) << c.arguments.dump();
  }
  auto broken = call("get_person", {{"slug", "broken"}});
  EXPECT_TRUE(broken.is_error);
  // rfind from position 0 returns 0 only if the text starts with the prefix, so the rest of the
  // message is left open.
  EXPECT_EQ(broken.value.at("error").get<std::string>().rfind("vault error: ", 0), 0u) << broken.text;
}

TEST_F(PeopleRelationTools, ListClaimsFiltersByTopicAndPersonLabel) {
  // Labels match without regard to case, extra blanks or the "&", and two filters must both hold.
  // A blank filter matches nothing, whereas a blank query in list_people matches everyone. A null
  // is a wrong type, not a missing argument, and topic is checked first: with both set to 5 the
  // error names topic.
  const struct {
    Json arguments;
    Json expected;
  } cases[] = {
      {Json::object(), claims({kSeats, kTiers, kSlips})},
      {Json::array(), claims({kSeats, kTiers, kSlips})},
      {{{"topic", "Pricing & Packaging"}}, claims({kSeats, kTiers, kSlips})},
      {{{"topic", "roadmap"}}, claims({})},
      {{{"person", " ana   SOUZA "}}, claims({kTiers})},
      {{{"topic", "pricing packaging"}, {"person", "Ana Souza"}}, claims({kTiers})},
      {{{"topic", ""}}, claims({})},
      {{{"person", "  "}}, claims({})},
      {{{"topic", nullptr}}, failure("\"topic\" must be a string")},
      {{{"topic", 5}, {"person", 5}}, failure("\"topic\" must be a string")},
      {{{"person", {"x"}}}, failure("\"person\" must be a string")},
  };
  for (const auto& c : cases)
    EXPECT_EQ(call("list_claims", c.arguments).value, c.expected) << c.arguments.dump();
}

TEST_F(PeopleRelationTools, TimelineAndMentionsCiteTheRelationWithTheTargetsLabel) {
  const std::string decision = vault::relational_entity_id(vault::EntityKind::decision, "", kPricing, "d1");
  // Builds the row a timeline cites from a plain fact: source and confidence become the relation's
  // and the label is added. kSlips is "low" and "manual" by itself but is cited as "high" and
  // "generated". The fact comes in by value, so the shared constants stay unchanged.
  auto cited = [](Json fact, const std::string& label, const Json& changes) {
    fact["related_label"] = label;
    fact["source"] = "generated";
    fact["confidence"] = "high";
    for (const auto& [key, value] : changes.items()) {
      if (value.is_null()) {
        fact.erase(key);
      } else {
        fact[key] = value;
      }
    }
    return fact;
  };
  const std::string topic = "Pricing & Packaging";
  const Json move = {{"confidence", "high"},   {"entity_id", decision},    {"kind", "decision"},
                     {"meeting_id", kPricing}, {"segment_id", "seg-0002"}, {"source", "generated"},
                     {"start_ms", 3000},       {"text", "Move to tiers"}};
  // Within the pricing meeting the facts follow start_ms: 0, 1500, 3000. kSlips also starts at 0
  // but belongs to the other meeting, so it comes after them.
  const Json timeline = {{"ok", true},
                         {"timeline",
                          {cited(kSeats, topic, {{"polarity", "negative"}}),  // the relation's own polarity
                           cited(kTiers, topic, Json::object()),              // none of its own: the fact's
                           cited(move, topic, Json::object()),                // neither has one
                           cited(kSlips, topic, {{"polarity", "neutral"}})}}};
  // Both spellings must give the same reply, since related_label is the stored label and not the
  // text that was asked for.
  for (const std::string given : {"Pricing & Packaging", "  pricing PACKAGING  "}) {
    EXPECT_EQ(call("topic_timeline", {{"topic", given}}).value, timeline);
  }
  const Json mentions = {
      {"mentions", {cited(move, "ACME inc", Json::object()), cited(kSlips, "ACME inc", Json::object())}},
      {"ok", true}};
  EXPECT_EQ(call("org_mentions", {{"organization", "Acme, Inc."}}).value, mentions);
  EXPECT_EQ(call("org_mentions", {{"organization", "nobody"}}).value,
            (Json{{"mentions", Json::array()}, {"ok", true}}));
  // "!!!" is not blank, so it passes as an argument, but it matches no topic: an empty timeline,
  // not an error.
  EXPECT_EQ(call("topic_timeline", {{"topic", "!!!"}}).value,
            (Json{{"ok", true}, {"timeline", Json::array()}}));

  // Here a blank string counts as missing, unlike in list_claims, where it gives an empty list.
  for (const Json& arguments : {Json::array(), Json{{"topic", "  "}}, Json{{"topic", 5}}, Json::object()}) {
    EXPECT_EQ(call("topic_timeline", arguments).value, failure("missing string argument \"topic\""));
  }
  for (const Json& arguments : {Json{{"organization", ""}}, Json{{"topic", "x"}}}) {
    EXPECT_EQ(call("org_mentions", arguments).value, failure("missing string argument \"organization\""));
  }
}

TEST(PeopleRelationToolsOwnVault, ListPeopleStopsAtTwentyFiveAndAnEmptyVaultHasNoOne) {
  TempDir temp;
  const auto vault = temp.path() / "vault";
  std::filesystem::create_directories(vault);
  {
    // The inner block ends this server before the contacts are written, so the empty reply and the
    // full one come from separate servers.
    ToolServer server(temp.path(), vault);
    EXPECT_EQ(server.call("list_people").value, people({}));
  }
  // Writing from 30 down to 1 keeps creation order from passing for name order.
  for (int i = 30; i > 0; --i) {
    // The leading zero makes text order equal number order; without it "Person 10" would come
    // before "Person 2".
    const std::string n = (i < 10 ? "0" : "") + std::to_string(i);
    write_file(vault / "contacts" / ("p" + n + ".md"),
               "---\nname: Person " + n +
                   "\ncreated_at: 2025-01-01T00:00:00Z\nupdated_at: 2025-01-01T00:00:00Z\n---\n");
  }
  ToolServer server(temp.path(), vault);
  auto listed = server.call("list_people").value.at("people");
  // The cut comes after the sort: 26 to 30 are dropped, although they were written first.
  ASSERT_EQ(listed.size(), 25u);
  EXPECT_EQ(listed.front(), (Json{{"name", "Person 01"}, {"slug", "p01"}}));
  EXPECT_EQ(listed.back(), (Json{{"name", "Person 25"}, {"slug", "p25"}}));
}

TEST(PeopleRelationToolsOwnVault, IndexFaultsAreVaultErrors) {
  TempDir temp;
  const auto vault = copy_fixture_vault("people-vault", temp.path());
  ToolServer server(temp.path(), vault);
  // A scan still running could write to the index after the edits below and undo them.
  server.wait_for_start_up_scan();
  const auto index = vault / ".kelvanto" / "index.sqlite";
  // SQLite can keep text in a column meant for numbers, so the update succeeds and the fault shows
  // only when the server reads the row.
  sql_exec(index, "UPDATE relational_facts SET start_ms = 'soon'");
  EXPECT_EQ(server.call("list_claims").value,
            failure("vault error: sqlite: unexpected storage type in result column 5"));
  // The same server is used again: the first fault was answered as an error and did not end it.
  sql_exec(index, "DROP TABLE relational_relations");
  auto reply = server.call("topic_timeline", {{"topic", "pricing"}});
  EXPECT_TRUE(reply.is_error);
  EXPECT_EQ(reply.value, failure("vault error: sqlite: no such table: relational_relations"));
}

}  // namespace
}  // namespace kelvanto::mcp::testing
