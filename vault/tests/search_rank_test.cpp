// The note search's own rank gives every match bm25's score, to the bit.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "index_test_support.hpp"
#include "kelvanto/vault/search.hpp"

namespace kelvanto::vault::testing {
namespace {

// Four rows are indexed, then each query is ranked once by SQLite's bm25 and once by
// kelvanto_rank, and the two score lists are compared as text. The rows repeat words, leave one
// body empty and vary in column length, so term counts and lengths both weigh on the scores.
TEST(SearchRank, ScoresEveryMatchAsBm25Does) {
  TempVault temp;
  {
    LockedIndex index = temp.vault().lock_index();
    const char* const rows[][3] = {
        {"Weekly budget sync", "The budget was reviewed.",
         "Ann: budget budget. Bob: the weekly sync ran long."},
        {"Standup", "Nothing on the budget", "Ann: standup notes, standup again, weekly"},
        {"Budget planning", "", "Bob: the budget the budget the budget; Ann: weekly weekly sync sync"},
        {"Retro", "Went well: the sync", "Ann: retro. Bob: retro"},
    };
    for (const auto& [title, body, transcript] : rows) {
      auto insert = Statement::prepare(index->db(),
                                       "INSERT INTO notes_fts(title, body, transcript) VALUES (?1, ?2, ?3)");
      ASSERT_TRUE(insert);
      ASSERT_TRUE(insert->bind_text(1, std::string_view(title)));
      ASSERT_TRUE(insert->bind_text(2, std::string_view(body)));
      ASSERT_TRUE(insert->bind_text(3, std::string_view(transcript)));
      ASSERT_TRUE(insert->step());
    }
  }
  for (const char* query : {"budget", "budg weekly", "\"weekly sync\" budget", "ann bob ann bob ann", "retro",
                            "the the the sync"}) {
    SCOPED_TRACE(query);
    const std::string expression = fts_match_expression(query);
    const auto scores = [&](std::string_view function) {
      LockedIndex index = temp.vault().lock_index();
      // The function name goes into the SQL text because a parameter can only stand for a value.
      // Ordering by rowid rather than by score lines the two lists up even if the ranks differ.
      auto ranked = Statement::prepare(
          index->db(), fmt::format("SELECT rowid, {}(notes_fts) FROM notes_fts WHERE notes_fts MATCH ?1 "
                                   "ORDER BY rowid",
                                   function));
      EXPECT_TRUE(ranked);
      std::string out;
      if (!ranked || !ranked->bind_text(1, std::string_view(expression))) return out;
      // The {:a} format writes the double in hexadecimal, which loses no bits, so equal strings
      // mean equal doubles. A decimal format could round a small difference away.
      while (ranked->step().value_or(false))
        out += fmt::format(" {}={:a}", ranked->column_int64(0), sqlite3_column_double(ranked->handle(), 1));
      return out;
    };
    const std::string bm25 = scores("bm25");
    // A failed prepare or bind returns an empty string, and two empty strings would compare equal.
    // This check keeps the comparison below from passing on nothing.
    EXPECT_FALSE(bm25.empty());
    EXPECT_EQ(scores("kelvanto_rank"), bm25);
  }
}

}  // namespace
}  // namespace kelvanto::vault::testing
