/*
 * Runs the transcription of one note, from the queued task to the saved transcript. The queued
 * task sends status events around a job that gathers settings, registry and vault, marks the note
 * as busy and then does the work. The work refuses a user-edited transcript unless told to
 * overwrite it, tries the cache, and otherwise calls the provider, saves the result and records it
 * for the next run. Success leads on to enrichment, whether the transcript was reused or new.
 * Progress goes both to the shared job table and out as events.
 */
#include "kelvanto/app/pipeline/transcription_job.hpp"

#include <chrono>
#include <cstdlib>
#include <exception>
#include <thread>

#include "kelvanto/app/app_state.hpp"
#include "kelvanto/app/notes/note_summary.hpp"
#include "kelvanto/app/pipeline/enrichment.hpp"
#include "kelvanto/app/pipeline/side_files.hpp"
#include "kelvanto/app/pipeline/transcript_persist.hpp"
#include "kelvanto/app/pipeline/transcription_cache.hpp"
#include "kelvanto/app/pipeline/transcription_jobs.hpp"
#include "kelvanto/app/task_runtime.hpp"
#include "kelvanto/base/log.hpp"
#include "kelvanto/vault/transcript_save.hpp"

namespace kelvanto::app::pipeline {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
constexpr std::string_view kTarget = "kelvanto_lib::commands";

// Test builds hold a job here after its first progress event, so a test can end the program
// in the middle of a job.
void test_delay() {
  const char* text = std::getenv("KELVANTO_TEST_TRANSCRIBE_DELAY_MS");
  if (text == nullptr || *text == '\0') return;
  char* end = nullptr;
  const auto millis = std::strtoull(text, &end, 10);
  // The whole value has to be a number: "50" sleeps for 50 ms, while "50ms" leaves end on the "m"
  // and gives no delay.
  if (*end != '\0') return;
  std::this_thread::sleep_for(std::chrono::milliseconds(millis));
}

// A stored transcript as the edit guard and the cache see it.
struct StoredTranscript {
  fs::path path;
  std::optional<vault::TranscriptDocument> document;
};

std::optional<StoredTranscript> stored_transcript(const fs::path& root, const vault::NoteRow& row) {
  auto path = note_transcript_path(root, row);
  if (!path) return std::nullopt;
  // The path is kept even when the document does not load, so nullopt from this function means
  // that the note has no transcript path.
  StoredTranscript stored{*path, std::nullopt};
  if (auto document = vault::TranscriptDocument::from_json(*path)) stored.document = std::move(*document);
  return stored;
}

// A hit needs all of these: no retry, a key for the current input, a transcript without user
// edits, a record beside it with the same key, and a transcript file that still exists. The
// segment count then comes from the record, not from the document.
std::optional<TranscriptionCache> cache_hit(const StoredTranscript& stored,
                                            const std::optional<std::string>& key, bool retry) {
  if (retry || !key) return std::nullopt;
  // A transcript the user edited is never taken as the engine's output (only overwriting gets here).
  if (stored.document && stored.document->is_edited()) return std::nullopt;
  auto cache = read_transcription_cache(stored.path.parent_path() / kTranscriptionCacheName);
  // With an error code, exists returns false instead of throwing, so a failed check counts as a
  // miss.
  std::error_code error;
  if (!cache || !fs::exists(stored.path, error) || cache->key != *key) return std::nullopt;
  return cache;
}

// Called once the transcript is saved, so a failure here is only logged. The job still succeeds,
// and the record just isn't there to spare a later run the decode.
void write_cache_beside(const fs::path& root, const vault::NoteRow& saved, std::string_view note_id,
                        const std::string& key, std::uint64_t segments) {
  auto path = side_file_path(root, saved, kTranscriptionCacheName);
  if (!path) return;
  if (auto written = write_transcription_cache(*path, {key, segments}); !written) {
    base::log::warn(kTarget, "transcription[{}]: failed to write cache sidecar: {}", note_id,
                    written.error().message());
  }
}

}  // namespace

Json outcome_json(const TranscriptionOutcome& outcome) {
  return Json{{"note", serialize_note_summary(outcome.note)},
              {"segments_indexed", outcome.segments_indexed},
              {"provider_id", outcome.provider_id},
              {"fell_back_to_local", outcome.fell_back_to_local}};
}

shell::Result emit_transcription_status(const shell::AppHandle& app, std::string_view note_id,
                                        std::string_view state, const std::optional<std::string>& provider_id,
                                        const std::optional<std::string>& error) {
  Json payload{{"note_id", note_id}, {"state", state}};
  if (provider_id) payload["provider_id"] = *provider_id;
  if (error) payload["error"] = *error;
  return app.emit("transcription:status", payload);
}

void emit_transcription_progress(const shell::AppHandle& app, std::string_view note_id, std::int32_t pct) {
  // The table is updated before the event goes out, so a listener that asks for the job's state on
  // this event does not find an older percentage. Without application state only the event is
  // sent.
  if (const auto state = app.try_state<AppState>())
    note_transcription_progress(*state->transcription_jobs, std::string(note_id), pct);
  (void)app.emit("transcription:progress",
                 Json{{"note_id", note_id}, {"pct", pct}, {"phase", "transcribing"}});
}

std::shared_ptr<const transcriber::ProgressCallback> transcription_progress_callback(
    const shell::AppHandle& app, std::string note_id) {
  // Starting at -1 lets a first report of 0 through. The value is shared because an atomic cannot
  // be copied, and copies of the callback must compare against the same last value. Reports of 0,
  // 0, 1, 1, 2 send three events.
  auto last = std::make_shared<std::atomic<std::int32_t>>(-1);
  return std::make_shared<const transcriber::ProgressCallback>(
      [app, note_id = std::move(note_id), last](std::int32_t pct) {
        if (last->exchange(pct) != pct) emit_transcription_progress(app, note_id, pct);
      });
}

std::expected<TranscriptionOutcome, std::string> transcribe_note_task(
    const shell::AppHandle& app, vault::Vault& vault, const transcriber::ProviderRegistry& registry,
    const settings::ProviderSettings& settings, std::string_view note_id, bool retry, bool overwrite_edits) {
  std::optional<vault::NoteRow> row;
  {
    // The index lock ends with this block. The row is moved out first, so the file work and the
    // long provider call run without holding the lock.
    auto index = vault.lock_index();
    auto found = index->get_note(note_id);
    if (!found) return std::unexpected(found.error().message());
    row = std::move(*found);
  }
  if (!row) return std::unexpected(fmt::format("note {} not found", note_id));
  if (!row->audio_rel) return std::unexpected(fmt::format("note {} has no audio", note_id));
  const auto audio = note_audio_path(vault.root(), *row);
  if (!audio) return std::unexpected(fmt::format("note {} has no audio", note_id));

  const auto stored = stored_transcript(vault.root(), *row);
  // This guard comes before the first progress event and before the provider call. With
  // overwrite_edits the job goes on, and cache_hit then refuses the edited transcript, so the
  // audio really is transcribed again.
  if (stored && stored->document && !overwrite_edits && stored->document->is_edited())
    return std::unexpected(std::string(kTranscriptEdited));

  const auto found = transcriber::find_provider(registry, settings.selected);
  // The id comes from the provider that was found, which may be a fallback and not the selected
  // one. Config, cache key and outcome all use it, so a fallback run is not cached under the
  // selected provider's id.
  const std::string provider_id = found.provider->id();
  const auto config = transcriber::provider_config(settings.configs, provider_id);
  // Without a key the job still runs; it just neither looks for a cache record nor writes one.
  const auto key = transcription_cache_key(*audio, provider_id, config);

  if (stored) {
    if (const auto cache = cache_hit(*stored, key, retry)) {
      // A hit jumps straight to 100 and returns the row as read from the index, with no provider
      // call and no save.
      emit_transcription_progress(app, note_id, 100);
      base::log::info(kTarget, "transcription[{}]: cache hit — reused transcript, skipped whisper decode",
                      note_id);
      return TranscriptionOutcome{std::move(*row), cache->segments_indexed, provider_id, found.fell_back};
    }
  }

  emit_transcription_progress(app, note_id, 0);
  test_delay();
  transcriber::TranscribeOptions options;
  options.language = "en";
  options.progress = transcription_progress_callback(app, std::string(note_id));
  // The header takes milliseconds: 90 seconds become 90000. A missing, zero or negative duration
  // becomes 0, and testing the sign before the cast keeps a negative value from turning into a
  // huge unsigned one.
  const transcriber::TranscriptHeader header{row->title,
                                             row->duration_seconds && *row->duration_seconds > 0
                                                 ? static_cast<std::uint64_t>(*row->duration_seconds) * 1000
                                                 : 0,
                                             row->started_at};
  auto result = found.provider->transcribe(*audio, config, options, header);
  if (!result) return std::unexpected(result.error().message());

  // A reference into result, which therefore has to live until the save is done. Only the markdown
  // is moved out of result below.
  vault::TranscriptDocument& document = result->document;
  // Stamped before serialising, so that the saved bytes carry the stamp.
  document.stamp_machine_output();
  auto bytes = serialize_transcript_document(document);
  if (!bytes)
    return std::unexpected(fmt::format("transcript serialisation failed: {}", bytes.error().to_string()));
  const std::uint64_t segments = document.segments.size();
  auto saved = vault::save_transcript(
      vault, note_id,
      vault::TranscriptSave{.document = std::move(*bytes),
                            .transcript_md = std::move(result->markdown),
                            .transcript_plain = transcript_plain_text(document.segments),
                            .model = document.model,
                            .language = document.language,
                            .summary = std::nullopt});
  if (!saved) return std::unexpected(saved.error().message());
  // Written only after the save succeeded, so the record does not vouch for a transcript that was
  // not stored. The location comes from the row the save returned, not from the one read at the
  // start.
  if (key) write_cache_beside(vault.root(), *saved, note_id, *key, segments);
  return TranscriptionOutcome{std::move(*saved), segments, provider_id, found.fell_back};
}

// Despite its name this runs the job on the calling thread and returns when the job is over. Only
// the enrichment that follows is handed on.
std::expected<TranscriptionOutcome, std::string> spawn_transcription_job(const shell::AppHandle& app,
                                                                         std::string_view note_id, bool retry,
                                                                         bool overwrite_edits) {
  const auto state = app.try_state<AppState>();
  if (!state) return std::unexpected("transcription task failed: application state is not ready");
  // Taken once as a snapshot, so settings changed while the job runs first count for the next job.
  const auto settings = state->settings_store->snapshot().transcription;
  const auto registry = state->provider_registry;
  const auto vault = state->current_vault.read();
  if (!registry || !vault) return std::unexpected("transcription task failed: transcription is not set up");

  // Keeps the note counted as busy until this function returns, by whichever path. For a queued
  // task the count goes from 1 to 2 here and back to 1 at the end.
  const TranscriptionJobMark mark(state->transcription_jobs, std::string(note_id));
  std::expected<TranscriptionOutcome, std::string> outcome;
  // An exception becomes an error text, so callers have a single kind of failure to handle.
  try {
    outcome = transcribe_note_task(app, *vault, *registry, settings, note_id, retry, overwrite_edits);
  } catch (const std::exception& failure) {
    return std::unexpected(fmt::format("transcription task failed: {}", failure.what()));
  }
  if (outcome) {
    spawn_enrichment(app, vault, std::string(note_id), false);
  } else if (auto marked = vault::mark_transcription_failed(*vault, note_id, outcome.error()); !marked) {
    base::log::warn(kTarget, "could not mark the failed transcription of {}: {}", note_id,
                    marked.error().message());
  }
  return outcome;
}

void run_transcription_task(const shell::AppHandle& app, const std::string& note_id) {
  (void)emit_transcription_status(app, note_id, "running", std::nullopt, std::nullopt);
  // A queued run neither forces a new decode nor overwrites user edits: it may end in a cache hit
  // or in the edited-transcript error.
  auto outcome = spawn_transcription_job(app, note_id, false, false);
  if (!outcome) {
    base::log::warn(kTarget, "transcription failed for {}: {}", note_id, outcome.error());
    (void)emit_transcription_status(app, note_id, "failed", std::nullopt, outcome.error());
    return;
  }
  (void)emit_transcription_status(app, note_id, "done", outcome->provider_id, std::nullopt);
  (void)app.emit("transcription:done", outcome_json(*outcome));
}

void spawn_transcription_task(const shell::AppHandle& app, std::string note_id) {
  const auto runtime = app.try_state<TaskRuntime>();
  if (!runtime) {
    base::log::warn(kTarget, "transcription[{}]: no task runtime; the note stays pending", note_id);
    return;
  }
  // Counted from here: a page that asks before the task runs sees the job too.
  std::shared_ptr<TranscriptionJobMark> mark;
  // The mark gets its own copy of note_id, since the original is moved into the task below.
  if (const auto state = app.try_state<AppState>())
    mark = std::make_shared<TranscriptionJobMark>(state->transcription_jobs, note_id);
  runtime->spawn([app, note_id = std::move(note_id), mark = std::move(mark)]() mutable {
    run_transcription_task(app, note_id);
    // Released after the run has sent its last event, so the note stays listed as busy until then.
    // The lambda is mutable to allow this reset, which does nothing when no mark was made.
    mark.reset();
  });
}

}  // namespace kelvanto::app::pipeline
