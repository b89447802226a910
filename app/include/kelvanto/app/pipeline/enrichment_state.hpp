#pragma once

#include <cstdint>
#include <string>

namespace kelvanto::app::pipeline {

// How far one note's enrichment pass has come, for the note-state query and the progress events.
struct EnrichmentState {
  std::string phase;                     // the step last reported
  std::uint64_t step_started_at_ms = 0;  // wall clock when the current step group began
  std::uint64_t run_started_at_ms = 0;   // wall clock when the entry was made
  std::int32_t pct = -1;                 // the step's own percentage; -1 when it reports none
  std::int32_t run_pct = 0;              // estimate for the whole pass, never decreasing
  friend bool operator==(const EnrichmentState&, const EnrichmentState&) = default;
};

}  // namespace kelvanto::app::pipeline
