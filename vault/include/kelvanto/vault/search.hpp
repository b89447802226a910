#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// Free text typed by a user or an assistant, turned into an FTS5 MATCH expression that is always
// well-formed: every word a prefix term, every double-quoted passage a phrase, nothing an
// operator. The ranked query itself is `VaultIndex::search`.
namespace kelvanto::vault {

// Appends `"word"*` for each word (separated by white space or NUL) that has a letter or digit.
void fts_match_query(std::string_view text, std::vector<std::string>& terms);

// All terms joined with spaces (FTS5's implicit AND); empty when nothing is searchable.
std::string fts_match_expression(std::string_view query);

// The terms of an expression made by `fts_match_expression`.
std::size_t search_term_count(std::string_view expression);

// What `VaultIndex::search` takes at most: far above what anyone types, low enough that one
// search cannot hold the index for long. Past either it answers a `SearchQueryTooLong` error "search query
// too long: …".
inline constexpr std::size_t kMaxSearchQueryBytes = 4096;
inline constexpr std::size_t kMaxSearchTerms = 64;

}  // namespace kelvanto::vault
