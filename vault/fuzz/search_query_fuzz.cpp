// A search query, as a user or an assistant types it, run on a small real vault: the expression
// is always one FTS5 accepts, and a query past the length or term limits is refused, never run.
#include <fstream>

#include "fuzz_support.hpp"
#include "kelvanto/base/unicode.hpp"
#include "kelvanto/vault/index_rows.hpp"
#include "kelvanto/vault/scan.hpp"
#include "kelvanto/vault/search.hpp"
#include "kelvanto/vault/vault.hpp"

namespace {

// Built on the first call and reused for later inputs, which only search it. A failed open or scan
// aborts, so that no input runs against an unindexed vault.
kelvanto::vault::Vault& small_vault() {
  static std::shared_ptr<kelvanto::vault::Vault> vault = [] {
    const auto root = kelvanto::fuzz::scratch_folder("search-query");
    std::filesystem::create_directories(root / "vault" / "meetings");
    std::ofstream(root / "vault" / "meetings" / "2025-03-04T0930-weekly.md")
        << "---\nid: 01JNKQ8Y9X2V3W4T5R6P7M8N9A\ntitle: Weekly sync\nstarted_at: "
           "2025-03-04T09:30:00Z\n---\n\n"
           "## Summary\n\nBudget review with Müller, \"quoted\" words and q3 numbers.\n";
    auto opened = kelvanto::vault::Vault::open(root / "vault", root / "data");
    if (!opened || !kelvanto::vault::scan_and_index(**opened)) std::abort();
    return *opened;
  }();
  return *vault;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view query = kelvanto::fuzz::as_text(data, size);
  const std::string expression = kelvanto::vault::fts_match_expression(query);
  std::vector<std::string> terms;
  kelvanto::vault::fts_match_query(query, terms);
  // The counts are compared just for valid UTF-8 without a double quote; other queries still go on
  // to the search below.
  if (query.find('"') == std::string_view::npos && kelvanto::base::unicode::is_valid_utf8(query))
    kelvanto::fuzz::require(kelvanto::vault::search_term_count(expression) == terms.size(),
                            "the term count is the number of terms made");
  // The limit of 10 is above the single note, so a note returned twice would show in the row
  // count.
  auto rows = kelvanto::vault::VaultIndex::search(small_vault(), query, 10);
  if (rows) {
    // Checked in this direction alone: a query within the byte limit may still be refused for its
    // number of terms.
    kelvanto::fuzz::require(query.size() <= kelvanto::vault::kMaxSearchQueryBytes, "a long query is refused");
    kelvanto::fuzz::require(rows->size() <= 1, "at most the one note");
  } else {
    // An expression that FTS5 rejects would come back as another kind of error and fail here; a
    // query that matches nothing is a success with no rows.
    kelvanto::fuzz::require(rows.error().kind() == kelvanto::vault::VaultError::Kind::SearchQueryTooLong,
                            "every other query is a well-formed expression");
  }
  return 0;
}
