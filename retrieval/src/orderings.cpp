/*
 * Merges two ranked id lists into one scored list, and sorts matched contact rows in place.
 */
#include "kelvanto/retrieval/orderings.hpp"

#include <algorithm>
#include <map>
#include <set>

namespace kelvanto::retrieval {

std::vector<FusedId> fuse_ranked_ids(std::span<const std::string> first,
                                     std::span<const std::string> second) {
  constexpr double kRankConstant = 60;
  std::map<std::string, double, std::less<>> scores;
  for (const auto list : {first, second}) {
    std::set<std::string_view> seen;
    double position = 0;
    for (const std::string& id : list) {
      // Counted before the duplicate check, so a repeat still uses up a rank: in a, a, b the last
      // id scores 1/63.
      position += 1;
      if (!seen.insert(id).second) continue;
      // An id that is first in one list and third in the other gets 1/61 + 1/63, about 0.0323.
      scores[id] += 1.0 / (kRankConstant + position);
    }
  }
  std::vector<FusedId> fused;
  fused.reserve(scores.size());
  for (auto& [id, score] : scores) fused.push_back({id, score});
  // The map already holds the ids in byte order, so a stable sort by score leaves ties by id.
  std::ranges::stable_sort(fused, std::ranges::greater(), &FusedId::score);
  return fused;
}

void order_person_rows(std::vector<PersonRow>& rows) {
  std::ranges::stable_sort(rows, [](const PersonRow& a, const PersonRow& b) {
    // Exact matches lead, then names in byte order; rows equal in both keep their incoming order.
    if (a.exact != b.exact) return a.exact;
    return a.name < b.name;
  });
}

}  // namespace kelvanto::retrieval
