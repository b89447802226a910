/*
 * Checks the accountability views that are built from meeting notes: a graph of action items and
 * decisions, and a prep brief for a list of attendees. Both builders work on a snapshot of
 * condensed notes and a given current time. A second step then reads the vault folder to fill in
 * owner contacts or to complete the brief, and it has to run before the result is turned into
 * JSON. The golden tests follow that path over a fixture folder and again through an opened,
 * indexed vault. The other tests feed small hand-made notes to the same functions to pin down
 * joining, staleness, slugs and failures.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>

#include "files_test_support.hpp"
#include "kelvanto/base/json_writer.hpp"
#include "kelvanto/vault/accountability_brief.hpp"
#include "kelvanto/vault/accountability_graph.hpp"
#include "kelvanto/vault/accountability_json.hpp"
#include "kelvanto/vault/accountability_owners.hpp"
#include "kelvanto/vault/accountability_vault.hpp"
#include "kelvanto/vault/note.hpp"
#include "kelvanto/vault/scan.hpp"
#include "kelvanto/vault/vault.hpp"
#include "kelvanto_test_paths.hpp"

namespace kelvanto::vault {
namespace {

namespace fs = std::filesystem;
namespace yaml = base::yaml;
using testing::read_file;

// Holds the notes under meetings, and beside them the expected graph.json and brief.json.
const fs::path kFixture = fs::path(KELVANTO_TEST_DIR) / "tests" / "golden" / "accountability";
// Day counts, staleness and generated_at all derive from this instant, so changing it invalidates
// the golden files and the numbers in the tests below.
const base::UtcInstant kNow = *base::parse_rfc3339("2025-03-20T12:00:00Z");

// The fixture vault's notes by id, and the snapshot in the index's order (newest first, then
// larger id first).
struct FixtureVault {
  std::map<std::string, Note> notes;
  std::vector<AccountabilityNote> snapshot;

  // Uses EXPECT because the fatal ASSERT macros cannot be used in a constructor. An unreadable
  // note is therefore reported and skipped, and the size check in the graph test stops that test.
  FixtureVault() {
    for (const auto& entry : fs::directory_iterator(kFixture / "meetings")) {
      auto note = read_note_file(entry.path());
      EXPECT_TRUE(note) << entry.path() << ": " << note.error().message();
      if (!note) continue;
      const Frontmatter& h = note->frontmatter;
      // The snapshot entry has to be made before the next line, since h refers into the note that
      // is moved there.
      snapshot.push_back(accountability_note(h.id, h.title, h.started_at, h.participants, h));
      notes.emplace(h.id, std::move(*note));
    }
    // Directory iteration has no defined order. Sorting makes the snapshot the same on each run,
    // and the order matters because the graph follows it for notes with equal start times.
    std::sort(snapshot.begin(), snapshot.end(), [](const AccountabilityNote& a, const AccountabilityNote& b) {
      if (a.started_at != b.started_at) return a.started_at > b.started_at;
      return a.id > b.id;
    });
  }

  // The returned function keeps a pointer to this object, so the fixture must outlive it. It hands
  // out a copy of the note, and an unknown id becomes a note_not_found error.
  NoteReader reader() const {
    return [this](std::string_view id) -> std::expected<Note, VaultError> {
      auto found = notes.find(std::string(id));
      if (found == notes.end()) return std::unexpected(VaultError::note_not_found(id));
      return found->second;
    };
  }
};

// The time must be valid RFC 3339 and both YAML arguments must be sequences, because the parse
// results are dereferenced without a check. The title simply repeats the id.
AccountabilityNote note(std::string id, const char* started_at, std::vector<std::string> participants,
                        std::string_view action_items_yaml, std::string_view decisions_yaml = "[]") {
  AccountabilityNote n;
  n.id = std::move(id);
  n.title = n.id;
  n.started_at = *base::parse_rfc3339(started_at);
  n.participants = std::move(participants);
  n.action_items = yaml::parse(action_items_yaml)->items();
  n.decisions = yaml::parse(decisions_yaml)->items();
  return n;
}

TEST(AccountabilityGolden, GraphOverTheFixtureVault) {
  FixtureVault vault;
  ASSERT_EQ(vault.snapshot.size(), 6u);
  AccountabilityGraph graph = build_accountability_graph(vault.snapshot, kNow);
  // Fills the contacts into the graph's actions in place, so it has to come before to_json.
  ASSERT_TRUE(resolve_owner_contacts(kFixture, graph.actions));
  const std::string json = base::json::write_pretty(to_json(graph)) + "\n";
  EXPECT_EQ(json, read_file(kFixture / "graph.json")) << json;
}

TEST(AccountabilityGolden, PrepBriefOverTheFixtureVault) {
  FixtureVault vault;
  const std::vector<std::string> attendees = {"ana", "BO"};
  PrepBrief brief = build_prep_brief(vault.snapshot, attendees, "Postgres db", kNow);
  // The snapshot carries no summary, so completion fetches the full note of the last encounter
  // through the reader.
  ASSERT_TRUE(complete_prep_brief(kFixture, brief, vault.reader()));
  const std::string json = base::json::write_pretty(to_json(brief)) + "\n";
  EXPECT_EQ(json, read_file(kFixture / "brief.json")) << json;
}

// The same views through an open vault: the notes come from the index, the owners from its
// contacts folder, and a note whose header no longer parses is left out.
TEST(AccountabilityGolden, ThroughAnOpenVault) {
  const testing::TempFolder folder;
  const fs::path& root = folder.path();
  fs::copy(kFixture / "meetings", root / "meetings");
  fs::copy(kFixture / "contacts", root / "contacts");
  // The folder is declared before the vault, so it is destroyed after it even when an ASSERT
  // returns early.
  auto vault = Vault::open(root, std::nullopt);
  ASSERT_TRUE(vault) << vault.error().message();
  ASSERT_TRUE(scan_and_index(**vault));
  {
    // Broken after indexing: still listed by the index, but unreadable.
    std::ofstream broken(root / "meetings" / "2025-03-18T1000-1-1.md", std::ios::trunc);
    broken << "no header any more\n";
  }

  auto notes = accountability_snapshot(**vault);
  ASSERT_TRUE(notes) << notes.error().message();
  // Six notes were indexed. The one overwritten above still has its index row but no header to
  // read, which leaves five.
  ASSERT_EQ(notes->size(), 5u);
  EXPECT_EQ(notes->front().id, "01JP0000000000000000000006");
  AccountabilityGraph graph = build_accountability_graph(*notes, kNow);
  ASSERT_TRUE(resolve_owner_contacts(**vault, graph.actions));
  const std::string text = base::json::write_pretty(to_json(graph));
  EXPECT_EQ(text.find("update-roadmap"), std::string::npos);
  EXPECT_NE(text.find("\"owner_contact\": \"eve-adams\""), std::string::npos);

  const std::vector<std::string> attendees = {"ana", "BO"};
  auto brief = prep_brief(**vault, attendees, "Postgres db", kNow);
  ASSERT_TRUE(brief) << brief.error().message();
  // This is the same golden file as for all six notes, so the unreadable note must have nothing to
  // add to this brief.
  EXPECT_EQ(base::json::write_pretty(to_json(*brief)) + "\n", read_file(kFixture / "brief.json"));
  vault->reset();
}

// Empty lists are still written as arrays, and the keys come out in alphabetical order.
TEST(Accountability, EmptyVault) {
  const AccountabilityGraph graph = build_accountability_graph({}, kNow);
  EXPECT_EQ(base::json::write_compact(to_json(graph)),
            R"({"actions":[],"decisions":[],"generated_at":"2025-03-20T12:00:00Z"})");
}

TEST(Accountability, RepeatsInOneNoteFormOneCarriedThread) {
  // In note A both texts normalize to "call bo", so they join into one thread. With the two
  // separate items of B that makes three actions. The slug in the id comes from the normalized
  // text, hence the small c, while the shown text is the later wording, trimmed at its ends but
  // with its inner blanks kept. The two actions of B share one id, so ids are not unique.
  const std::vector<AccountabilityNote> notes = {
      note("A", "2025-03-19T00:00:00Z", {"Ana"}, "[{text: Call Bo}, {text: ' call  bo ', status: wip}]"),
      note("B", "2025-03-19T00:00:00Z", {}, "[{text: Call Bo}, {text: Call Bo}]"),
  };
  const AccountabilityGraph graph = build_accountability_graph(notes, kNow);
  ASSERT_EQ(graph.actions.size(), 3u);
  // Equal start times: the snapshot's order decides, then the ids.
  EXPECT_EQ(graph.actions[0].id, "A#call-bo");
  EXPECT_EQ(graph.actions[0].occurrences, 2u);
  EXPECT_TRUE(graph.actions[0].carried);
  EXPECT_EQ(graph.actions[0].text, "call  bo");
  EXPECT_EQ(graph.actions[0].lifecycle, ItemLifecycle::open);  // "wip" is in no group
  // Without participants nothing is joined.
  EXPECT_EQ(graph.actions[1].id, "B#call-bo");
  EXPECT_EQ(graph.actions[2].id, "B#call-bo");
  EXPECT_EQ(graph.actions[1].occurrences, 1u);
}

TEST(Accountability, StalenessBoundaries) {
  struct Case {
    const char* started_at;
    const char* item;
    bool stale;
    std::optional<std::int64_t> days;
  };
  // An open item without a due date goes stale at 14 full days: from 1 February to 20 March is 47
  // days. With a due date the age no longer counts. Due on the 20th is not yet late, due on the
  // 19th is one day late, and a date in April keeps a 47 day old item fresh. Done and blocked
  // items are exempt, and a start in the future is not stale.
  const Case cases[] = {
      {"2025-03-06T12:00:00.000000001Z", "{text: a}", false, std::nullopt},  // a nanosecond short of 14 days
      {"2025-03-06T12:00:00Z", "{text: a}", true, 14},
      {"2025-02-01T12:00:00Z", "{text: a, owner: Bo}", true, 47},
      {"2025-02-01T12:00:00Z", "{text: a, status: done}", false, std::nullopt},
      {"2025-02-01T12:00:00Z", "{text: a, status: blocked}", false, std::nullopt},
      {"2025-02-01T12:00:00Z", "{text: a, due_date: '2025-03-20'}", false, std::nullopt},
      {"2025-02-01T12:00:00Z", "{text: a, due_date: '2025-03-19'}", true, 1},
      {"2025-03-19T12:00:00Z", "{text: a, due_date: '2025-3-1'}", true, 19},
      {"2025-02-01T12:00:00Z", "{text: a, due_date: '2025-04-01'}", false, std::nullopt},
      {"2025-03-25T00:00:00Z", "{text: a}", false, std::nullopt},
  };
  for (const Case& c : cases) {
    const std::vector<AccountabilityNote> notes = {
        note("N", c.started_at, {"Ana"}, std::string("[") + c.item + "]")};
    const AccountabilityGraph graph = build_accountability_graph(notes, kNow);
    ASSERT_EQ(graph.actions.size(), 1u);
    EXPECT_EQ(graph.actions[0].stale, c.stale) << c.started_at << " " << c.item;
    EXPECT_EQ(graph.actions[0].stale_days, c.days) << c.started_at << " " << c.item;
  }
}

TEST(Accountability, IdSlug) {
  EXPECT_EQ(id_slug("send the deck"), "send-the-deck");
  EXPECT_EQ(id_slug("--ürgent: fix it!!"), "rgent-fix-it");
  EXPECT_EQ(id_slug("Q3 OKRs"), "Q3-OKRs");
  EXPECT_EQ(id_slug("!!!"), "");
  // Cutting at 48 characters leaves the 47 letters and a hyphen, and the trailing hyphen is then
  // dropped as well.
  EXPECT_EQ(id_slug(std::string(47, 'a') + " b c"), std::string(47, 'a'));
  EXPECT_EQ(id_slug(std::string(50, 'z')), std::string(48, 'z'));
}

TEST(Accountability, BriefWithoutAttendeesOrWithShortTopicWords) {
  const std::vector<AccountabilityNote> notes = {
      note("A", "2025-03-10T00:00:00Z", {"Ana"}, "[{text: a}]", "[Use Postgres, Hire two engineers]"),
  };
  const PrepBrief nobody = build_prep_brief(notes, {}, std::nullopt, kNow);
  EXPECT_TRUE(nobody.open_items.empty());
  EXPECT_TRUE(nobody.open_decisions.empty());
  EXPECT_FALSE(nobody.last_encounter);

  const std::vector<std::string> ana = {"ANA"};
  // Both topic words are too short to count. With no word left there is no filter, so both
  // decisions come back.
  EXPECT_EQ(build_prep_brief(notes, ana, "to do", kNow).open_decisions.size(), 2u);
  // The topic word is found inside "engineers", so a match does not need the whole word.
  const PrepBrief hiring = build_prep_brief(notes, ana, "engineer", kNow);
  ASSERT_EQ(hiring.open_decisions.size(), 1u);
  EXPECT_EQ(hiring.open_decisions[0].text, "Hire two engineers");
  EXPECT_EQ(hiring.last_encounter->days_ago, 10);
  // A participant name matches only at equal length: no trimming.
  const std::vector<std::string> padded = {" Ana"};
  EXPECT_FALSE(build_prep_brief(notes, padded, std::nullopt, kNow).last_encounter);
}

TEST(Accountability, BriefSkipsBlankAndPlaceholderSummaries) {
  FixtureVault vault;
  for (const char* summary : {"_Add a short summary here._", "   ", ""}) {
    PrepBrief brief;
    brief.last_encounter = LastEncounter{MeetingRef{"01JP0000000000000000000003", "Planning", kNow}, {}, 0};
    Note& planning = vault.notes.at("01JP0000000000000000000003");
    // Replaces the value from the previous round, since the fixture is shared by all three.
    set_extra_key(planning.frontmatter.extra, yaml::Node::string("summary"), yaml::Node::string(summary));
    ASSERT_TRUE(complete_prep_brief(kFixture, brief, vault.reader()));
    EXPECT_FALSE(brief.last_encounter->summary) << summary;
  }
  // The reader reports note_not_found for this id, yet completion succeeds and just leaves the
  // summary out.
  PrepBrief gone;
  gone.last_encounter = LastEncounter{MeetingRef{"missing", "Gone", kNow}, {}, 0};
  ASSERT_TRUE(complete_prep_brief(kFixture, gone, vault.reader()));
  EXPECT_FALSE(gone.last_encounter->summary);
}

TEST(Accountability, OwnerLookupFailureFailsTheView) {
  const fs::path root = fs::temp_directory_path() / "kelvanto-accountability-owners";
  // The folder name is fixed, so leftovers of an aborted run have to be cleared first.
  fs::remove_all(root);
  fs::create_directories(root);
  std::ofstream(root / "contacts") << "a file where the folder should be";
  std::vector<AccountabilityItem> items(1);
  EXPECT_TRUE(resolve_owner_contacts(root, items));  // no owner: the folder is not read
  items[0].owner = "Ana";
  EXPECT_EQ(resolve_owner_contacts(root, items).error().kind(), VaultError::Kind::Io);
  fs::remove_all(root);
}

}  // namespace
}  // namespace kelvanto::vault
