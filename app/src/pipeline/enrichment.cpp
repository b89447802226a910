/*
 * Starts the background passes over a note and keeps them to one at a time for each note. A
 * request copies the settings, then either starts a loop on the task runtime or, if the note
 * already has an entry in `enrichment_passes`, is parked there as the next job. The loop runs jobs
 * until nothing is parked and then removes the entry. Requests and running loops meet only in that
 * map, under its mutex, so an entry must not outlive its loop.
 */
#include "kelvanto/app/pipeline/enrichment.hpp"

#include <exception>
#include <thread>

#include "duration_text.hpp"
#include "kelvanto/app/app_state.hpp"
#include "kelvanto/app/calendar/calendar_enrichment.hpp"
#include "kelvanto/app/pipeline/enrichment_progress.hpp"
#include "kelvanto/app/summarize/summarizer_warmup.hpp"
#include "kelvanto/app/task_runtime.hpp"
#include "kelvanto/app/transcription/asr_prewarm.hpp"
#include "kelvanto/base/log.hpp"
#include "kelvanto/base/thread_name.hpp"
#include "kelvanto/platform/memory_info.hpp"
#include "kelvanto/summarize/resident.hpp"

namespace kelvanto::app::pipeline {
namespace {

constexpr std::string_view kTarget = "kelvanto_lib::commands";

// Copies the values into the job, so a setting changed while the job waits or runs does not reach
// it.
EnrichmentSettings captured(const settings::Settings& s) {
  return EnrichmentSettings{.diarization_enabled = s.diarization_enabled,
                            .summarization_enabled = s.summarization_enabled,
                            .diarize_cluster_threshold = s.diarize_cluster_threshold,
                            .overlap_near = s.overlap_near,
                            .auto_attribution_enabled = s.auto_attribution_enabled,
                            .auto_attribution_tau_abs = s.auto_attribution_tau_abs,
                            .auto_attribution_tau_margin = s.auto_attribution_tau_margin,
                            .calendar_priors_enabled = s.calendar_priors_enabled};
}

void start_summarizer_prewarm(const shell::AppHandle& app) {
  try {
    std::thread([app] {
      base::set_current_thread_name("enrich-summarizer-prewarm");
      summary_prewarm_worker(app);
    }).detach();
  } catch (const std::system_error&) {
    // The summary step then starts the summarizer itself.
  }
}

// Runs the note's passes one after another until none is waiting.
void run_turns(const shell::AppHandle& app, EnrichmentJob job) {
  const auto state = app.state<AppState>();
  while (true) {
    try {
      run_enrichment_job(app, job);
    } catch (...) {
      // Even a failed report leaves the note's turn to the next pass.
    }
    // The look at `next` and the erase share one lock. A request that arrives meanwhile either
    // parks its job before the look or finds no entry and starts a loop; without the lock its job
    // could be erased unseen.
    std::lock_guard lock(state->enrichment_passes.mutex);
    auto entry = state->enrichment_passes.value.find(job.note_id);
    if (entry == state->enrichment_passes.value.end() || !entry->second.next) {
      if (entry != state->enrichment_passes.value.end()) state->enrichment_passes.value.erase(entry);
      return;
    }
    job = std::move(*entry->second.next);
    // The entry itself stays, so the note still counts as busy while this job runs.
    entry->second.next.reset();
  }
}

}  // namespace

void spawn_enrichment(const shell::AppHandle& app, std::shared_ptr<vault::Vault> vault,
                      const std::string& note_id, bool force) {
  const auto state = app.try_state<AppState>();
  if (!state || !vault) return;
  const auto runtime = app.try_state<TaskRuntime>();
  settings::Settings snapshot = state->settings_store->snapshot();
  // Every pass, re-runs too, looks for the note's meeting beside it; the pass does not wait.
  if (runtime && !calendar::calendar_matching_off(snapshot.calendar)) {
    // The lambda copies `vault`, so this comes before the job below moves the pointer away.
    runtime->spawn(
        [snapshot, vault, note_id] { calendar::calendar_enrichment_task(snapshot, vault, note_id); });
  }
  EnrichmentJob job{std::move(vault),
                    note_id,
                    force,
                    captured(snapshot),
                    state->diarize_models_dir ? *state->diarize_models_dir : std::filesystem::path{},
                    state->summarize_models_dir ? *state->summarize_models_dir : std::filesystem::path{}};
  // Leaving before the entry is added matters: an entry without a loop would park every later
  // request for this note.
  if (!runtime) {
    base::log::warn(kTarget, "enrichment[{}]: no task runtime; the pass was not started", note_id);
    return;
  }
  {
    std::lock_guard lock(state->enrichment_passes.mutex);
    auto [entry, fresh] = state->enrichment_passes.value.try_emplace(note_id);
    // A waiting job is replaced by the newer one with its newer settings, but a forced request is
    // not lost: `force` true followed by false still waits as true.
    if (!fresh) {
      // Runs once the current pass ends; requests made meanwhile are one pass.
      if (entry->second.next) job.force = job.force || entry->second.next->force;
      entry->second.next = std::move(job);
      return;
    }
  }
  runtime->spawn([app, job = std::move(job)]() mutable { run_turns(app, std::move(job)); });
}

void run_enrichment_job(const shell::AppHandle& app, const EnrichmentJob& job) {
  emit_enrichment_status(app, job.note_id, "running");
  emit_enrichment_progress(app, job.note_id, "preparing", -1);
  if (job.settings.summarization_enabled && !summarize::is_small_machine(platform::total_memory_bytes()))
    start_summarizer_prewarm(app);
  start_asr_prewarm(app, "enrich-asr-prewarm");

  const auto started = std::chrono::steady_clock::now();
  // Stays false when the pass throws, so the status below is still sent, as failed.
  bool ok = false;
  // Whatever a step throws (memory exhaustion included) ends the pass; what it wrote stays.
  try {
    ok = run_enrichment(app, job, started);
  } catch (const std::exception& failure) {
    base::log::error(kTarget, "enrichment[{}]: pass stopped by an error: {}", job.note_id, failure.what());
  } catch (...) {
    base::log::error(kTarget, "enrichment[{}]: pass stopped by an unknown error", job.note_id);
  }
  // A false result covers both an error and a note without audio or transcript, hence the double
  // wording.
  base::log::info(kTarget, "enrichment[{}]: total background pass took {} ({})", job.note_id,
                  duration_text(std::chrono::steady_clock::now() - started), ok ? "ok" : "failed/skipped");
  emit_enrichment_status(app, job.note_id, ok ? "done" : "failed");
}

}  // namespace kelvanto::app::pipeline
