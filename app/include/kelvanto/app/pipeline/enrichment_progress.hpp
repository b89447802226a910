#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "kelvanto/base/clock.hpp"
#include "kelvanto/shell/shell.hpp"

// The enrichment pass's status and progress: kept per note in the application state and announced
// as "enrichment:status" and "enrichment:progress".
namespace kelvanto::app::pipeline {

// "running" makes the note's entry (an existing one is kept); "done" and "failed" remove it.
// Then emits {"note_id", "state"}. The application state must be registered.
void emit_enrichment_status(const shell::AppHandle& app, std::string_view note_id, std::string_view state,
                            base::Clock& clock = base::system_clock());

// Records the step and its percentage (-1 for none), restarts the step time when the step group
// changes (load, speakers, summary), raises the pass estimate to the step's floor, then emits
// the entry. The application state must be registered.
void emit_enrichment_progress(const shell::AppHandle& app, std::string_view note_id, std::string_view step,
                              std::int32_t pct, base::Clock& clock = base::system_clock());

// The pass estimate a step guarantees at the given percentage (clamped to 0..100, -1 as 0).
std::int32_t enrichment_step_floor(std::string_view step, std::int32_t pct);

// Reports a step without a percentage.
using EnrichmentStepCallback = std::function<void(std::string_view step)>;
EnrichmentStepCallback enrichment_step_callback(const shell::AppHandle& app, std::string note_id,
                                                base::Clock& clock = base::system_clock());

// Reports "identifying" with done × 100 / total, once per distinct value; a total of 0 reports
// -1 once. Safe to call from any thread.
using EnrichmentPercentCallback = std::function<void(std::uint64_t done, std::uint64_t total)>;
EnrichmentPercentCallback enrichment_percent_callback(const shell::AppHandle& app, std::string note_id,
                                                      base::Clock& clock = base::system_clock());

}  // namespace kelvanto::app::pipeline
