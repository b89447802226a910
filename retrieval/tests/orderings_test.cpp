/*
 * Checks the two pure ordering functions, one merging two ranked id lists into scored ids and one
 * sorting person rows in place, against small tables with exact results.
 */
#include "kelvanto/retrieval/orderings.hpp"

#include <gtest/gtest.h>

namespace kelvanto::retrieval {
namespace {

TEST(FuseRankedIds, ReciprocalRanks) {
  struct Case {
    std::vector<std::string> first;
    std::vector<std::string> second;
    std::vector<FusedId> expected;
  };
  // The place p, counted from 1, adds 1/(60+p). A repeated id scores once but still uses up its
  // place, so C in A, B, A, C gets 1/64. Equal sums put A before B.
  const Case cases[] = {
      {{}, {}, {}},
      {{"A", "B", "A", "C"}, {}, {{"A", 1.0 / 61}, {"B", 1.0 / 62}, {"C", 1.0 / 64}}},
      {{"B", "A"}, {"A", "B"}, {{"A", 1.0 / 62 + 1.0 / 61}, {"B", 1.0 / 61 + 1.0 / 62}}},
      {{"Z"}, {"Y", "Z"}, {{"Z", 1.0 / 61 + 1.0 / 62}, {"Y", 1.0 / 61}}},
  };
  for (const Case& c : cases) EXPECT_EQ(fuse_ranked_ids(c.first, c.second), c.expected);
}

TEST(OrderPersonRows, ExactFirstThenNameBytes) {
  std::vector<PersonRow> rows = {{false, "x", "x"},
                                 {false, "y", "Y"},
                                 {true, "zed", "zed"},
                                 {false, "adrian", "Adrian Ana"},
                                 {false, "x2", "x"}};
  // Uppercase bytes sort before lowercase ones, so "Y" precedes "x"; the two rows named "x" end in
  // slug order.
  order_person_rows(rows);
  std::vector<std::string> slugs;
  for (const auto& row : rows) slugs.push_back(row.slug);
  EXPECT_EQ(slugs, (std::vector<std::string>{"zed", "adrian", "y", "x", "x2"}));
}

}  // namespace
}  // namespace kelvanto::retrieval
