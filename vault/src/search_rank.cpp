/*
 * Scores matching rows for FTS5's rank column. The first row of a query works out each phrase's
 * weight and the average row length and attaches them to the query; later rows fetch them and
 * count only their own hits. Registration obtains the FTS5 interface through an SQL call and
 * passes it the scoring function.
 */
#include "search_rank.hpp"

#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

namespace kelvanto::vault {
namespace {

// bm25's constants.
constexpr double kBm25K1 = 1.2;
constexpr double kBm25B = 0.75;

// What the first row of a query computes once for all the others: the phrases' weights (IDF)
// and the average row length.
struct SearchRankData {
  std::vector<double> idf;
  double average_length = 0;
};

// Called by xQueryPhrase for each row that holds the phrase. A result other than SQLITE_OK would
// end the count early.
int count_search_row(const Fts5ExtensionApi*, Fts5Context*, void* rows) {
  ++*static_cast<sqlite3_int64*>(rows);
  return SQLITE_OK;
}

int search_rank_data(const Fts5ExtensionApi* api, Fts5Context* fts, SearchRankData*& data) {
  data = static_cast<SearchRankData*>(api->xGetAuxdata(fts, 0));
  if (data) return SQLITE_OK;
  auto fresh = std::make_unique<SearchRankData>();
  sqlite3_int64 rows = 0;
  sqlite3_int64 tokens = 0;
  int rc = api->xRowCount(fts, &rows);
  // Keeps the division for the average length from dividing by zero.
  if (rows <= 0) rows = 1;
  if (rc == SQLITE_OK) rc = api->xColumnTotalSize(fts, -1, &tokens);
  fresh->average_length = static_cast<double>(tokens) / static_cast<double>(rows);
  const int phrases = api->xPhraseCount(fts);
  fresh->idf.resize(static_cast<std::size_t>(phrases));
  for (int i = 0; rc == SQLITE_OK && i < phrases; ++i) {
    sqlite3_int64 hits = 0;
    rc = api->xQueryPhrase(fts, i, &hits, count_search_row);
    if (rc != SQLITE_OK) break;
    // With 100 rows and 10 hits this is ln(90.5 / 10.5), about 2.15. With 60 hits it is negative,
    // and the floor below replaces it, so a very common phrase still adds a little instead of
    // lowering the score.
    double idf = std::log((static_cast<double>(rows - hits) + 0.5) / (static_cast<double>(hits) + 0.5));
    if (idf <= 0.0) idf = 1e-6;
    fresh->idf[static_cast<std::size_t>(i)] = idf;
  }
  if (rc != SQLITE_OK) return rc;
  rc = api->xSetAuxdata(fts, fresh.get(), [](void* owned) { delete static_cast<SearchRankData*>(owned); });
  if (rc != SQLITE_OK) return rc;  // SQLite has freed it
  data = fresh.release();
  return SQLITE_OK;
}

void search_rank_of_row(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* result, int,
                        sqlite3_value**) {
  SearchRankData* data = nullptr;
  int rc = search_rank_data(api, fts, data);
  int row_tokens = 0;
  if (rc == SQLITE_OK) rc = api->xColumnSize(fts, -1, &row_tokens);
  if (rc != SQLITE_OK) return sqlite3_result_error_code(result, rc);
  // A row of average length gives 1.2 and one twice as long gives 2.1, so the same hits count for
  // less in a longer row.
  const double length_norm =
      kBm25K1 * (1 - kBm25B + kBm25B * static_cast<double>(row_tokens) / data->average_length);
  double score = 0.0;
  for (std::size_t i = 0; i < data->idf.size(); ++i) {
    Fts5PhraseIter hit{};
    int column = 0;
    int offset = 0;
    double frequency = 0.0;
    rc = api->xPhraseFirst(fts, static_cast<int>(i), &hit, &column, &offset);
    if (rc != SQLITE_OK) return sqlite3_result_error_code(result, rc);
    // FTS5 sets the column to a negative value when the phrase has no further hit in the row.
    for (; column >= 0; api->xPhraseNext(fts, &hit, &column, &offset)) frequency += 1.0;
    // Repeated hits add less and less: at average length one hit gives the weight times 1.0, three
    // hits give it times about 1.57.
    score += data->idf[i] * ((frequency * (kBm25K1 + 1.0)) / (frequency + length_norm));
  }
  // Negated because ORDER BY rank sorts upwards and the best row has to come first.
  sqlite3_result_double(result, -1.0 * score);
}

fts5_api* fts5_api_of(sqlite3* db) {
  fts5_api* api = nullptr;
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT fts5(?1)", -1, &statement, nullptr) == SQLITE_OK) {
    // The fts5() function writes its interface pointer through the bound address. If the prepare
    // fails, `api` stays null and registration reports false.
    sqlite3_bind_pointer(statement, 1, static_cast<void*>(&api), "fts5_api_ptr", nullptr);
    (void)sqlite3_step(statement);
  }
  sqlite3_finalize(statement);
  return api;
}

}  // namespace

bool register_search_rank(sqlite3* db) {
  fts5_api* api = fts5_api_of(db);
  return api != nullptr &&
         api->xCreateFunction(api, kSearchRankFunction, nullptr, search_rank_of_row, nullptr) == SQLITE_OK;
}

}  // namespace kelvanto::vault
