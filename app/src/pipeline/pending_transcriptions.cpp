/*
 * Finds the notes whose header still says a transcription is under way and runs them again, oldest
 * first. pending_transcriptions makes the list, narrowing the index rows before it reads the notes
 * themselves. resume_pending_transcriptions marks the whole list as jobs and hands it to run_next,
 * which runs one note per runtime task and then spawns the task for the next. These tasks share
 * the queue through a shared pointer, so it lives as long as one of them still holds it.
 */
#include "kelvanto/app/pipeline/pending_transcriptions.hpp"

#include <algorithm>
#include <memory>

#include "kelvanto/app/app_state.hpp"
#include "kelvanto/app/pipeline/transcription_job.hpp"
#include "kelvanto/app/pipeline/transcription_jobs.hpp"
#include "kelvanto/app/task_runtime.hpp"
#include "kelvanto/base/log.hpp"
#include "kelvanto/vault/finalize.hpp"
#include "kelvanto/vault/note_reads.hpp"

namespace kelvanto::app::pipeline {
namespace {

constexpr std::string_view kTarget = "kelvanto_lib::commands";

// A note that cannot be read counts as not transcribing, so it is left out without stopping the
// search.
bool is_transcribing(vault::Vault& vault, const std::string& note_id) {
  auto note = vault::read_note(vault, note_id);
  if (!note) return false;
  const auto* status = vault::find_extra_key(note->frontmatter.extra, "processing_status");
  return status != nullptr && status->as_string() == vault::kTranscribingStatus;
}

// A note waiting in the queue counts as transcribing, so that no page offers to start it meanwhile.
struct QueuedNote {
  std::string id;
  std::unique_ptr<TranscriptionJobMark> mark;
};

// The next task is spawned only after run_transcription_task has returned, so the queue is worked
// through one note at a time. If the runtime is gone, the chain ends here and the remaining marks
// are released with the queue.
void run_next(const shell::AppHandle& app, std::shared_ptr<std::vector<QueuedNote>> queue, std::size_t next) {
  if (next >= queue->size()) return;
  const auto runtime = app.try_state<TaskRuntime>();
  if (!runtime) return;
  runtime->spawn([app, queue, next] {
    run_transcription_task(app, (*queue)[next].id);
    (*queue)[next].mark.reset();
    run_next(app, queue, next + 1);
  });
}

}  // namespace

std::vector<std::string> pending_transcriptions(vault::Vault& vault) {
  std::vector<vault::NoteRow> rows;
  {
    // The index lock covers only the listing; the notes are read after it has been released.
    auto index = vault.lock_index();
    auto listed = index->list_notes();
    if (!listed) {
      base::log::warn(kTarget, "pending transcriptions: listing notes failed: {}", listed.error().message());
      return {};
    }
    rows = std::move(*listed);
  }
  std::erase_if(rows, [](const vault::NoteRow& row) { return !row.audio_rel; });
  // Notes with equal start times keep the order in which the index listed them.
  std::stable_sort(rows.begin(), rows.end(), [](const vault::NoteRow& a, const vault::NoteRow& b) {
    return a.started_at < b.started_at;
  });
  std::vector<std::string> pending;
  for (const auto& row : rows) {
    if (is_transcribing(vault, row.id)) pending.push_back(row.id);
  }
  return pending;
}

void resume_pending_transcriptions(const shell::AppHandle& app) {
  const auto runtime = app.try_state<TaskRuntime>();
  if (!runtime) return;
  // Reading the notes' headers is left to the runtime, so start-up does not wait for it.
  runtime->spawn([app] {
    const auto state = app.try_state<AppState>();
    if (!state) return;
    const auto vault = state->current_vault.read();
    if (!vault) return;
    auto queue = std::make_shared<std::vector<QueuedNote>>();
    for (auto& id : pending_transcriptions(*vault)) {
      // The mark needs the id, so it is made before the id is moved into the queue entry. Every
      // note gets its mark before the first one starts.
      auto mark = std::make_unique<TranscriptionJobMark>(state->transcription_jobs, id);
      queue->push_back({std::move(id), std::move(mark)});
    }
    if (queue->empty()) return;
    base::log::info(kTarget, "resuming {} pending transcription(s)", queue->size());
    run_next(app, std::move(queue), 0);
  });
}

}  // namespace kelvanto::app::pipeline
