#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

// The orders in which the assistant's tools present their rows.
namespace kelvanto::retrieval {

struct FusedId {
  std::string id;
  double score = 0;

  friend bool operator==(const FusedId&, const FusedId&) = default;
};

// Reciprocal rank fusion with the constant 60: each id once, best score first, equal scores by id.
// An id repeated within one list counts only at its first position.
std::vector<FusedId> fuse_ranked_ids(std::span<const std::string> first, std::span<const std::string> second);

struct PersonRow {
  bool exact = false;  // the stored name (or role) equals the query, compared in lower case
  std::string slug;
  std::string name;
  std::optional<std::string> company;
  std::optional<std::string> role;
  std::optional<std::string> email;
};

// Exact rows first, then by stored name in byte order; a stable sort.
void order_person_rows(std::vector<PersonRow>& rows);

}  // namespace kelvanto::retrieval
