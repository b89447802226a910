#pragma once

#include <chrono>
#include <cstdint>

#include "kelvanto/app/pipeline/resident_extractor_slot.hpp"
#include "kelvanto/shell/shell.hpp"

namespace kelvanto::app::pipeline {

inline constexpr const char* kVoiceIdIdleVariable = "KELVANTO_VOICEID_IDLE_SECS";

// One look at the resident speaker-embedding extractor's slot: releases it when it was last handed out
// at least `idle_secs` before `now`. True when it released one.
bool extractor_reaper_pass(ResidentExtractorSlot& slot, std::uint64_t idle_secs,
                           std::chrono::steady_clock::time_point now);

// Start-up: reads KELVANTO_VOICEID_IDLE_SECS and starts the detached "voice-extractor-reaper",
// or logs why not.
void start_extractor_reaper(const shell::AppHandle& app);

}  // namespace kelvanto::app::pipeline
