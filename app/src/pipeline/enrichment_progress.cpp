/*
 * Keeps one progress entry per note behind a shared mutex and sends the app's status and progress
 * events. A "running" status creates the entry, progress reports update it, and a status of
 * another name erases it. Both emitters change the entry under the lock and send their event after
 * releasing it. The two callback makers wrap the progress emitter for code that knows only a step
 * name or a done/total count.
 */
#include "kelvanto/app/pipeline/enrichment_progress.hpp"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>

#include "kelvanto/app/app_state.hpp"
#include "kelvanto/base/log.hpp"

namespace kelvanto::app::pipeline {
namespace {

using Json = nlohmann::ordered_json;

enum class StepGroup { load, speakers, summary };

// A name in neither listed group, even an unknown one, counts as speakers work. Moving from
// "analysing" to "identifying" therefore keeps the step's start time, while moving on to
// "summarising" restarts it.
StepGroup group_of(std::string_view step) {
  if (step == "preparing" || step == "loading_models") return StepGroup::load;
  if (step == "summarising") return StepGroup::summary;
  return StepGroup::speakers;
}

// A clock set before the Unix epoch yields 0; a plain cast would wrap the negative value to a huge
// one.
std::uint64_t now_ms(base::Clock& clock) {
  const auto millis = clock.now_utc().unix_millis();
  return millis < 0 ? 0 : static_cast<std::uint64_t>(millis);
}

std::shared_ptr<AppState> require_state(const shell::AppHandle& app) {
  auto state = app.try_state<AppState>();
  if (!state) {
    base::log::error("kelvanto_lib::commands",
                     "enrichment progress reported before the application state exists");
    std::abort();
  }
  return state;
}

}  // namespace

// Places a step on one 0 to 100 scale for the whole run. "identifying" at 50 gives 4 + 66 * 50 /
// 100 = 37, and "summarising" at 50 gives 89. The clamp makes a percentage of -1 count as 0, so a
// step reported without one lands on its lowest value.
std::int32_t enrichment_step_floor(std::string_view step, std::int32_t pct) {
  const std::int32_t p = std::clamp(pct, 0, 100);
  if (step == "loading_models") return 2;
  if (step == "analysing") return 4;
  if (step == "identifying") return 4 + 66 * p / 100;
  if (step == "consolidating") return 72;
  if (step == "deduping") return 74;
  if (step == "voice_id") return 76;
  if (step == "summarising") return 78 + 22 * p / 100;
  return 0;
}

void emit_enrichment_status(const shell::AppHandle& app, std::string_view note_id, std::string_view state,
                            base::Clock& clock) {
  const auto app_state = require_state(app);
  {
    const std::uint64_t now = state == "running" ? now_ms(clock) : 0;
    std::lock_guard lock(app_state->enrichment_states.mutex);
    auto& entries = app_state->enrichment_states.value;
    if (state == "running") {
      // An entry that already exists is kept, so a second "running" status does not reset its
      // start times. The -1 stands for a percentage not known yet.
      entries.try_emplace(std::string(note_id), EnrichmentState{"preparing", now, now, -1, 0});
    } else {
      entries.erase(std::string(note_id));
    }
  }
  (void)app.emit("enrichment:status", Json{{"note_id", note_id}, {"state", state}});
}

void emit_enrichment_progress(const shell::AppHandle& app, std::string_view note_id, std::string_view step,
                              std::int32_t pct, base::Clock& clock) {
  const auto app_state = require_state(app);
  const std::uint64_t now = now_ms(clock);
  EnrichmentState entry;
  {
    std::lock_guard lock(app_state->enrichment_states.mutex);
    // A report may come when the note has no entry, and then the run's start is taken as this
    // moment. For an existing entry the start of the run is left alone.
    auto [found, created] = app_state->enrichment_states.value.try_emplace(
        std::string(note_id), EnrichmentState{std::string(step), now, now, pct, 0});
    EnrichmentState& current = found->second;
    // This must compare before the phase is overwritten on the next line, or the groups would
    // always be equal.
    if (group_of(current.phase) != group_of(step)) current.step_started_at_ms = now;
    current.phase = std::string(step);
    current.pct = pct;
    // The run's percentage never falls within an entry: after "identifying" at 100 gives 70, a
    // report of the same step at -1 has a floor of 4 and the value stays 70.
    current.run_pct = std::max(current.run_pct, enrichment_step_floor(step, pct));
    // The copy lets the event be built from consistent values once the lock is gone.
    entry = current;
  }
  (void)app.emit("enrichment:progress", Json{{"note_id", note_id},
                                             {"pct", entry.pct},
                                             {"phase", entry.phase},
                                             {"run_pct", entry.run_pct},
                                             {"run_started_at_ms", entry.run_started_at_ms},
                                             {"step_started_at_ms", entry.step_started_at_ms}});
}

EnrichmentStepCallback enrichment_step_callback(const shell::AppHandle& app, std::string note_id,
                                                base::Clock& clock) {
  // The clock is held by reference and must outlive the callback, while the note id is owned by
  // it.
  return [app, note_id = std::move(note_id), &clock](std::string_view step) {
    emit_enrichment_progress(app, note_id, step, -1, clock);
  };
}

EnrichmentPercentCallback enrichment_percent_callback(const shell::AppHandle& app, std::string note_id,
                                                      base::Clock& clock) {
  // Copies of the callback share this value through the pointer, so they filter repeats together.
  // It starts at -1, so calls with a total of 0 send nothing until a real percentage has been
  // seen.
  auto last = std::make_shared<std::atomic<std::int32_t>>(-1);
  return [app, note_id = std::move(note_id), &clock, last](std::uint64_t done, std::uint64_t total) {
    std::int32_t value = -1;
    if (total > 0) {
      // done × 100 / total without overflowing the product.
      constexpr std::uint64_t kMax = std::numeric_limits<std::int32_t>::max();
      const std::uint64_t whole = done / total;
      // With 3 of 8, whole is 0 and the result is 300 / 8 = 37. A count beyond the total goes over
      // 100: 5 of 2 gives 200 + 50 = 250, which is sent as it is, while the step floor clamps it
      // to 100.
      const std::uint64_t pct = whole >= kMax / 100 ? kMax : whole * 100 + done % total * 100 / total;
      value = static_cast<std::int32_t>(std::min(pct, kMax));
    }
    // The exchange stores the new value and returns the old in one step, so a run of calls within
    // the same percent sends one event.
    if (last->exchange(value) != value) emit_enrichment_progress(app, note_id, "identifying", value, clock);
  };
}

}  // namespace kelvanto::app::pipeline
