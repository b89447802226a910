// search_notes: the vault's full-text search, ranked by reciprocal rank fusion, with a short
// snippet of each meeting's summary.
#include "kelvanto/base/unicode.hpp"
#include "kelvanto/retrieval/orderings.hpp"
#include "kelvanto/vault/index_db.hpp"
#include "kelvanto/vault/vault.hpp"
#include "tool_support.hpp"

namespace kelvanto::retrieval::tools {
namespace {

// Bounds both the hits asked of the index and the results written to the reply.
constexpr std::size_t kSearchLimit = 25;
// Counted in Unicode scalars, not bytes, so a cut never splits a character.
constexpr std::size_t kSnippetChars = 160;

}  // namespace

std::string summary_snippet(std::string_view summary) {
  std::string joined;
  std::size_t pos = 0;
  bool gap = false;
  while (pos < summary.size()) {
    const std::size_t start = pos;
    // Moves `pos` past one scalar. Bytes that give no scalar are not white space and are copied as
    // they are.
    const auto c = base::unicode::next_scalar(summary, pos);
    if (c && base::unicode::is_white_space(*c)) {
      // Only noted here and written before the next visible character, so leading and trailing
      // white space leave no blank: "  a \n b " becomes "a b".
      gap = !joined.empty();
      continue;
    }
    if (gap) joined += ' ';
    gap = false;
    joined.append(summary.substr(start, pos - start));
  }
  if (base::unicode::scalar_count(joined) <= kSnippetChars) return joined;
  return std::string(base::unicode::truncate_scalars(joined, kSnippetChars)) + "\u2026";
}

// Takes ids from the index in rank order, scores them, then looks each one up again for its title
// and start time. A failed search fails the call, but trouble with a single hit costs only that
// hit or its snippet.
ToolOutcome search_notes(ToolContext& context, const Json& arguments) {
  auto query = text_argument(arguments, "query");
  if (!query) return failure(missing_text_argument("query"));
  if (query->empty()) return failure("\"query\" must not be empty");
  auto hits = vault::VaultIndex::search(*context.vault, *query, kSearchLimit);
  if (!hits) return failure(vault_failure(hits.error()));
  std::vector<std::string> keyword_ids;
  keyword_ids.reserve(hits->size());
  for (const vault::NoteRow& hit : *hits) keyword_ids.push_back(hit.id);
  // This path has no ranked passages: the second list stays empty.
  const auto fused = fuse_ranked_ids(keyword_ids, {});

  ToolOutcome outcome{Json::object(), {}};
  Json results = Json::array();
  // With one list the scores fall strictly, 1/61, 1/62 and so on, so the index's own order
  // survives the fusion.
  for (std::size_t i = 0; i < fused.size() && i < kSearchLimit; ++i) {
    // The index handle is a temporary that ends with this statement, before the note file is read
    // below.
    auto row = context.vault->lock_index()->get_note(fused[i].id);
    // A row that cannot be read or no longer exists is passed over; later hits keep the scores of
    // their original ranks.
    if (!row || !*row) continue;
    Json hit{{"meeting_id", (*row)->id},
             {"title", (*row)->title},
             {"started_at", started_at_text((*row)->started_at)},
             {"score", fused[i].score}};
    // The snippet is optional: an unreadable note, a missing summary or a blank one leaves the hit
    // without it.
    if (auto note = read_row_note(*context.vault, **row)) {
      if (auto summary = header_text(*note, "summary")) {
        if (auto snippet = summary_snippet(*summary); !snippet.empty()) hit["snippet"] = std::move(snippet);
      }
    }
    results.push_back(std::move(hit));
    outcome.entities.push_back(meeting_entity((*row)->id, (*row)->title));
  }
  (*outcome.reply)["results"] = std::move(results);
  return outcome;
}

}  // namespace kelvanto::retrieval::tools
