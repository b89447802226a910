/*
 * Follows a note search from the typed text to the rows it returns. The first test checks the
 * full-text expression a query is turned into. The others use a fixture that writes four notes
 * into a temporary vault, indexes them and searches through VaultIndex. Its ids helper sorts what
 * it finds, so tests of membership do not depend on rank, while the ranking test reads the rows in
 * the order search gives them.
 */
#include "kelvanto/vault/search.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "index_test_support.hpp"

namespace kelvanto::vault {
namespace {

namespace fs = std::filesystem;
using testing::note_header;
using testing::TempVault;
using testing::write_and_index;

// A bare word becomes a quoted prefix term and a closed phrase a quoted exact one, without the
// star. An unclosed quote only separates words, and a term with no letter or digit, such as "-" or
// "++", is dropped. Quoting is what makes NOT, title:x or z* plain words to FTS5 instead of
// operators.
TEST(SearchExpression, Terms) {
  struct Case {
    // A std::string, because two of the queries contain a NUL byte: they are built with an
    // explicit length, and a plain C string would end at the NUL. The NUL then acts as a space, so
    // c, NUL, road gives two terms.
    std::string query;
    std::string expected;
  };
  // Quotes pair from the left: in say "a"b the phrase closes after a, so a is exact and the b
  // behind it is a separate prefix term. In """ x the first two quotes form an empty phrase and
  // the third stays open, which leaves only x.
  const Case cases[] = {
      {"budget review", R"("budget"* "review"*)"},
      {R"("weekly sync" budget)", R"("weekly sync" "budget"*)"},
      {"q3 - roadmap!", R"("q3"* "roadmap!"*)"},
      {R"("open ended words)", R"("open"* "ended"* "words"*)"},
      {R"("")", ""},
      {R"("   ")", ""},
      {"", ""},
      {" \t\u3000 ", ""},
      {"c++", R"("c++"*)"},
      {"++", ""},
      {R"(")", ""},
      {R"(say "a""b")", R"("say"* "a" "b")"},
      {R"(say "a"b)", R"("say"* "a" "b"*)"},
      {"a\"b", R"("a"* "b"*)"},
      {"NOT OR AND NEAR title:x ^y z*", R"("NOT"* "OR"* "AND"* "NEAR"* "title:x"* "^y"* "z*"*)"},
      {"M\u00fcller \u65e5\u672c", "\"M\u00fcller\"* \"\u65e5\u672c\"*"},
      {R"(""" x)", R"("x"*)"},
      {std::string("c\0road", 6), R"("c"* "road"*)"},
      {std::string("\"a\0b\"", 5), R"("a b")"},
  };
  for (const Case& c : cases) EXPECT_EQ(fts_match_expression(c.query), c.expected) << c.query;
}

class Search : public ::testing::Test {
 protected:
  // The notes differ in where a word can be found: A has Muller in title and body, B only an
  // accented plural in the body, C has offsite only as a tag, and D has zeppelin only in its
  // transcript. All four contain "the", which the limit test relies on.
  void SetUp() override {
    add("A", "Muller planning", "We met Muller about the budget.\n");
    add("B", "Team sync", "The m\u00fcllers joined the weekly sync.\n");
    add("C", "Retro", "Notes on c and the roadmap!\n", {"offsite"});
    add("D", "Interview", "## Transcript\n\n> [00:00:01] Ann: the zeppelin question\n");
  }

  void add(const char* id, const char* title, const char* body, std::vector<std::string> tags = {}) {
    Frontmatter header = note_header(id, title);
    header.tags = std::move(tags);
    write_and_index(temp.vault(), temp.meetings() / (std::string(id) + ".md"), header, body);
  }

  // Returns the matching ids in alphabetical order. A failed search is reported as a test failure
  // and then counts as no rows, so the caller's comparison still runs.
  std::vector<std::string> ids(std::string_view query, std::size_t limit = 10) {
    auto rows = VaultIndex::search(temp.vault(), query, limit);
    // The streamed message is evaluated only when the check fails, so error() is not called on a
    // result that holds rows.
    EXPECT_TRUE(rows) << query << ": " << rows.error().message();
    std::vector<std::string> found;
    for (const NoteRow& row : rows.value_or(std::vector<NoteRow>{})) found.push_back(row.id);
    std::sort(found.begin(), found.end());
    return found;
  }

  TempVault temp;
};

TEST_F(Search, AccentsCaseAndPrefixes) {
  EXPECT_EQ(ids("M\u00fcller"), (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(ids("MULL"), (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(ids("budg planning"), std::vector<std::string>{"A"});
}

// Word order counts inside a phrase, so the reversed one finds nothing.
TEST_F(Search, PhrasesTagsAndTranscripts) {
  EXPECT_EQ(ids(R"("weekly sync")"), std::vector<std::string>{"B"});
  EXPECT_EQ(ids(R"("sync weekly")"), std::vector<std::string>{});
  EXPECT_EQ(ids("offsite"), std::vector<std::string>{"C"});
  EXPECT_EQ(ids("zeppelin"), std::vector<std::string>{"D"});
}

// Whatever is typed must give a result, if need be an empty one, and not an FTS5 syntax error. The
// loop therefore checks only for success, not for what is found.
TEST_F(Search, UserTypedOperatorsNeverFail) {
  EXPECT_EQ(ids("c++"), std::vector<std::string>{"C"});
  for (const char* query : {"++", "\"", "\"\"", "\"  \"", "-", "*", "NOT", "a OR", "(", "roadmap)",
                            "title:retro", "NEAR(a b)", "\"unclosed zeppelin"}) {
    auto rows = VaultIndex::search(temp.vault(), query, 10);
    EXPECT_TRUE(rows) << query << ": " << rows.error().message();
  }
  // The first view needs its length of 9 to reach past the NUL. The second starts with bytes that
  // are not valid UTF-8. In both, roadmap must still be found, and only C has it.
  for (std::string_view bytes : {std::string_view("c\0roadmap", 9), std::string_view("\xff\xfe roadmap")}) {
    auto rows = VaultIndex::search(temp.vault(), bytes, 10);
    ASSERT_TRUE(rows) << rows.error().message();
    EXPECT_EQ(rows->size(), 1u);
  }
  // The open quote does not make a phrase: both words are required separately, and of the notes
  // containing "the" only D has zeppelin.
  EXPECT_EQ(ids("\"the zeppelin"), std::vector<std::string>{"D"});
}

TEST_F(Search, LimitsAndRanking) {
  EXPECT_TRUE(ids("the", 0).empty());
  // Four notes match, so the result of two comes from the limit.
  EXPECT_EQ(ids("the", 2).size(), 2u);
  auto best = VaultIndex::search(temp.vault(), "muller", 10);
  ASSERT_TRUE(best);
  ASSERT_FALSE(best->empty());
  // This reads the unsorted rows. A ranks above B with Muller in both title and body, where B has
  // only the longer word in its body.
  EXPECT_EQ(best->front().id, "A");
}

// The full-text row gets a rowid that belongs to no note, so a match in notes_fts alone is not
// enough to return something.
TEST_F(Search, FullTextRowWithoutNoteIsNotReturned) {
  {
    LockedIndex index = temp.vault().lock_index();
    ASSERT_TRUE(execute(
        index->db(),
        "INSERT INTO notes_fts(rowid, title, body, transcript) VALUES (999, 'orphan', 'orphan', '')"));
  }
  EXPECT_TRUE(ids("orphan").empty());
}

// The query stays prepared on the connection between searches: it must neither keep the table
// from being rebuilt nor answer from the table it was prepared against.
TEST_F(Search, KeptQueryFollowsARebuiltTable) {
  EXPECT_EQ(ids("zeppelin"), std::vector<std::string>{"D"});
  {
    LockedIndex index = temp.vault().lock_index();
    ASSERT_TRUE(execute(index->db(), "DROP TABLE notes_fts"));
    ASSERT_TRUE(index->create_schema());
  }
  // Only the index was emptied: D's file is still in the vault, yet the rebuilt table has no row
  // for it until something indexes it again.
  EXPECT_TRUE(ids("zeppelin").empty());
  add("E", "Airships", "Another zeppelin.\n");
  EXPECT_EQ(ids("zeppelin"), std::vector<std::string>{"E"});
}

}  // namespace
}  // namespace kelvanto::vault
