/*
 * Gives a note its chapters by grouping stored transcript embeddings into spans, asking a local
 * model to title each span, and saving spans and titles together. build_chapters only locates the
 * sidecar; build_chapters_using then works from cheap checks to the costly model call: existing
 * chapters, index row, embedding rows, segments, model path, titles. A stage that yields nothing
 * ends the run before save_chapters is reached. The index is locked separately for each lookup,
 * and the model process is shared through the summary lane, whose mutex covers starting and using
 * it.
 */
#include "kelvanto/app/pipeline/chapters_step.hpp"

#include <sqlite3.h>

#include <mutex>

#include "kelvanto/app/app_state.hpp"
#include "kelvanto/app/pipeline/chapter_spans.hpp"
#include "kelvanto/app/summarize/summarizer_warmup.hpp"
#include "kelvanto/base/log.hpp"
#include "kelvanto/base/unicode.hpp"
#include "kelvanto/summarize/chapters.hpp"
#include "kelvanto/summarize/model_catalog.hpp"
#include "kelvanto/summarize/resident.hpp"
#include "kelvanto/vault/index_db_statement.hpp"
#include "kelvanto/vault/index_rows.hpp"
#include "kelvanto/vault/note_reads.hpp"

namespace kelvanto::app::pipeline {
namespace {

constexpr std::string_view kTarget = "kelvanto_lib::commands";

// chunk_of reads these columns by position, so the list and its checks must change together.
// Sorting by chunk_ord hands the chunks to chapter_spans in that order.
constexpr std::string_view kChunksSql =
    "SELECT chunk_id, note_path, chunk_ord, dim, vector, model_id, section, segment_id, start_ms "
    "FROM embeddings WHERE note_path = ?1 ORDER BY chunk_ord ASC";

// A note that cannot be read counts as having no chapters, so the run goes on to the index lookup.
bool header_has_chapters(vault::Vault& vault, std::string_view note_id) {
  const auto note = vault::read_note(vault, note_id);
  return note && vault::find_extra_key(note->frontmatter.extra, vault::kChaptersKey) != nullptr;
}

// The path is copied out and the index lock ends on return, so read_chunks can take the lock
// again. A failed lookup and an absent row both give nothing.
std::optional<std::string> note_path_of(vault::Vault& vault, std::string_view note_id) {
  auto index = vault.lock_index();
  auto row = index->get_note(note_id);
  if (!row || !*row) return std::nullopt;
  return (*row)->rel_path;
}

// SQLite does not verify that stored text is valid UTF-8, so the bytes are checked here as well as
// the column type. NULL passes only where the caller allows it.
bool is_text(const vault::Statement& row, int column, bool nullable) {
  const int type = row.column_type(column);
  if (type == SQLITE_NULL) return nullable;
  return type == SQLITE_TEXT && base::unicode::is_valid_utf8(row.column_text(column));
}

// Keeps NULL apart from an empty string. It does no type check, so is_text must have accepted the
// column first.
std::optional<std::string> optional_text(const vault::Statement& row, int column) {
  if (row.column_is_null(column)) return std::nullopt;
  return std::string(row.column_text(column));
}

// One row as a chunk; nothing when a column is missing or not of its kind.
std::optional<EmbeddingChunk> chunk_of(const vault::Statement& row) {
  // All nine columns are checked, though only section, segment_id and vector reach the chunk.
  // Section, segment_id and start_ms (6 to 8) may be NULL; the first six may not.
  if (row.column_count() != 9 || !is_text(row, 0, false) || !is_text(row, 1, false) ||
      row.column_type(2) != SQLITE_INTEGER || row.column_type(3) != SQLITE_INTEGER ||
      row.column_type(4) != SQLITE_BLOB || !is_text(row, 5, false) || !is_text(row, 6, true) ||
      !is_text(row, 7, true) || (row.column_type(8) != SQLITE_INTEGER && row.column_type(8) != SQLITE_NULL))
    return std::nullopt;
  auto vector = vault::decode_f16_vector(row.column_blob(4));
  if (!vector) return std::nullopt;
  return EmbeddingChunk{optional_text(row, 6), optional_text(row, 7), std::move(*vector)};
}

// Every embedding row of the note, or nothing when the query or one row fails.
std::optional<std::vector<EmbeddingChunk>> read_chunks(vault::Vault& vault, const std::string& note_path) {
  // The lock is held until the last row has been stepped, because the statement runs on the
  // index's own connection.
  auto index = vault.lock_index();
  auto statement = vault::Statement::prepare(index->db(), kChunksSql);
  if (!statement || !statement->bind_text(1, note_path)) return std::nullopt;
  std::vector<EmbeddingChunk> chunks;
  for (;;) {
    const auto stepped = statement->step();
    // The outer result is empty on a database error, while an inner false marks the end of the
    // rows. A note without rows therefore returns an empty vector, not nothing.
    if (!stepped) return std::nullopt;
    if (!*stepped) return chunks;
    auto chunk = chunk_of(*statement);
    // One bad row rejects the whole note, so spans are not built from a sequence with a gap in it.
    if (!chunk) return std::nullopt;
    chunks.push_back(std::move(*chunk));
  }
}

// The companion's titles for the spans; failures are logged.
std::optional<std::vector<std::string>> generate_titles(AppState& state, std::string_view note_id,
                                                        const std::filesystem::path& sidecar,
                                                        const std::filesystem::path& model,
                                                        std::span<const ChapterSpan> spans) {
  // Prompt and environment are prepared before the lock is taken, which keeps the lane free for
  // other users until the model is needed.
  const auto user = summarize::chapter_titles_prompt(chapter_excerpts(spans));
  const auto env = summarizer_child_env(state);
  std::string reply;
  {
    auto& lane = state.summary_lane;
    std::unique_lock lock(lane.mutex);
    // The process stays in the lane after this call, so only the first use, or the first after a
    // failure, pays for spawning it.
    if (!lane.sidecar) {
      auto spawned = lane.spawn(sidecar, env);
      if (!spawned) {
        base::log::warn(kTarget, "chapters[{}]: resident model unavailable: {}", note_id, spawned.error());
        return std::nullopt;
      }
      lane.sidecar = std::move(*spawned);
    }
    auto generated = summarize::resident_generate(*lane.sidecar, model, summarize::kChapterTitlesSystem, user,
                                                  summarize::chapter_titles_token_limit(spans.size()));
    if (!generated) {
      base::log::warn(kTarget, "chapters[{}]: title generation failed: {}", note_id, generated.error());
      // A process that failed once is not reused; emptying the slot makes the next caller spawn a
      // new one.
      lane.sidecar.reset();
      return std::nullopt;
    }
    reply = std::move(*generated);
  }
  // Parsing needs only the reply text, so it runs after the lock is released. It gets the same
  // span count that set the token limit.
  auto titles = summarize::parse_chapter_titles(reply, spans.size());
  if (!titles) base::log::warn(kTarget, "chapters[{}]: title output unusable; note unchanged", note_id);
  return titles;
}

}  // namespace

void build_chapters(const shell::AppHandle& app, vault::Vault& vault, std::string_view note_id,
                    const std::filesystem::path& summarizer_models_dir, ChapterMode mode) {
  build_chapters_using(app, vault, note_id, summarize::locate_summarizer_sidecar(), summarizer_models_dir,
                       mode);
}

void build_chapters_using(const shell::AppHandle& app, vault::Vault& vault, std::string_view note_id,
                          const std::optional<std::filesystem::path>& sidecar,
                          const std::filesystem::path& summarizer_models_dir, ChapterMode mode) {
  // In any other mode the check is skipped and the chapters are built again even if the note has
  // some.
  if (mode == ChapterMode::only_when_missing && header_has_chapters(vault, note_id)) return;
  const auto note_path = note_path_of(vault, note_id);
  if (!note_path) return;
  const auto chunks = read_chunks(vault, *note_path);
  if (!chunks) return;

  const auto segments = vault::read_transcript_segments(vault, note_id);
  // Segments can be missing through a read error or because the note has none; both end up as no
  // spans.
  const auto spans = segments && *segments ? chapter_spans(*chunks, **segments) : std::nullopt;
  if (!spans) {
    base::log::info(kTarget, "chapters[{}]: no usable transcript embeddings; note unchanged", note_id);
    return;
  }

  const auto model = summarize::resolve_summarizer_model_path(summarizer_models_dir);
  if (!model || !sidecar) return;
  const auto titles = generate_titles(*app.state<AppState>(), note_id, *sidecar, *model, *spans);
  if (!titles) return;

  const auto chapters = build_chapter_records(*spans, *titles);
  const auto saved = vault::save_chapters(vault, note_id, chapters);
  // A save can succeed and still hold false, in which case nothing is logged as written.
  if (!saved) {
    base::log::warn(kTarget, "chapters[{}]: could not persist: {}", note_id, saved.error().message());
  } else if (*saved) {
    base::log::info(kTarget, "chapters[{}]: wrote {} chapters", note_id, chapters.size());
  }
}

}  // namespace kelvanto::app::pipeline
