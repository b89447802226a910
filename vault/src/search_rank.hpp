#pragma once

#include <sqlite3.h>

namespace kelvanto::vault {

// The full-text rank of the note search, registered on each index connection: FTS5's bm25 with
// its constants and default weights, row for row the same score, but with each phrase's hits
// counted along that phrase alone. bm25 counts them through FTS5's merged list of every phrase's
// hits, built with a pass over all phrases for each hit, so a query of many terms that match
// everywhere cost the square of its terms. False when FTS5 is not there.
bool register_search_rank(sqlite3* db);

// The name a query uses: `rank MATCH 'kelvanto_rank()'`.
inline constexpr const char* kSearchRankFunction = "kelvanto_rank";

}  // namespace kelvanto::vault
