#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "kelvanto/app/pipeline/enrichment_cache.hpp"
#include "kelvanto/app/pipeline/enrichment_passes.hpp"
#include "kelvanto/app/pipeline/transcript_persist.hpp"
#include "kelvanto/shell/shell.hpp"
#include "kelvanto/transcriber/provider.hpp"
#include "kelvanto/vault/vault.hpp"

// The background enrichment pass: speakers, names, summary and chapters of a transcribed note,
// each written as soon as it exists.
namespace kelvanto::app::pipeline {

// Starts the background enrichment pass of a note without waiting; `force` bypasses the
// enrichment cache. Passes over one note take turns: one asked for while another runs starts
// when it ends (several such requests run as one, forced when any of them was).
void spawn_enrichment(const shell::AppHandle& app, std::shared_ptr<vault::Vault> vault,
                      const std::string& note_id, bool force);

// The job on the calling thread: "running", the warm-ups, the pass, its total-time log, then
// "done" or "failed". An exception inside the pass ends it "failed" with a log line; whatever it
// had written stays.
void run_enrichment_job(const shell::AppHandle& app, const EnrichmentJob& job);

// The pass itself; true when it ran to its end (a cache hit included).
bool run_enrichment(const shell::AppHandle& app, const EnrichmentJob& job,
                    std::chrono::steady_clock::time_point started);

// The cache-hit path: segments, speakers side file, header participants and transcript from the
// record; true when the transcript was written.
bool restore_cached_enrichment(const shell::AppHandle& app, const EnrichmentJob& job,
                               const std::filesystem::path& speakers_path, TranscriptWorkingCopy& copy,
                               const EnrichmentCache& cache, const transcriber::TranscriptHeader& header);

}  // namespace kelvanto::app::pipeline
