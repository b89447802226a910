#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "kelvanto/app/settings/settings.hpp"
#include "kelvanto/shell/shell.hpp"
#include "kelvanto/transcriber/provider.hpp"
#include "kelvanto/transcriber/registry.hpp"
#include "kelvanto/vault/index_rows.hpp"
#include "kelvanto/vault/vault.hpp"

// A stored note's transcription: the job around it, its status and progress events, and the
// transcription itself with its content-keyed cache.
namespace kelvanto::app::pipeline {

// The refusal to replace a transcript the user edited; a bare code the user interface matches.
inline constexpr std::string_view kTranscriptEdited = "TRANSCRIPT_EDITED";

struct TranscriptionOutcome {
  vault::NoteRow note;
  std::uint64_t segments_indexed = 0;
  std::string provider_id;
  bool fell_back_to_local = false;
};

// {"note": NoteSummary, "segments_indexed", "provider_id", "fell_back_to_local"}
nlohmann::ordered_json outcome_json(const TranscriptionOutcome& outcome);

// "transcription:status": {"note_id", "state"[, "provider_id"][, "error"]}. Failures to emit are
// the caller's to discard.
shell::Result emit_transcription_status(const shell::AppHandle& app, std::string_view note_id,
                                        std::string_view state, const std::optional<std::string>& provider_id,
                                        const std::optional<std::string>& error);
// "transcription:progress": {"note_id", "pct", "phase": "transcribing"}; a failure is discarded.
void emit_transcription_progress(const shell::AppHandle& app, std::string_view note_id, std::int32_t pct);

// The engine's progress callback: emits only when the percentage differs from the one before
// (the first call always emits). Safe to call from any thread.
std::shared_ptr<const transcriber::ProgressCallback> transcription_progress_callback(
    const shell::AppHandle& app, std::string note_id);

// The blocking body: looks the note up, guards an edited transcript, picks the provider, reuses
// the cached transcript when audio, provider and configuration are unchanged, else runs the
// engine, saves the transcript through the vault and records the cache beside it.
std::expected<TranscriptionOutcome, std::string> transcribe_note_task(
    const shell::AppHandle& app, vault::Vault& vault, const transcriber::ProviderRegistry& registry,
    const settings::ProviderSettings& settings, std::string_view note_id, bool retry, bool overwrite_edits);

// One job on the calling (blocking) thread: copies the provider settings, registry and current
// vault, runs the transcription, and after a success starts the enrichment pass without waiting.
std::expected<TranscriptionOutcome, std::string> spawn_transcription_job(const shell::AppHandle& app,
                                                                         std::string_view note_id, bool retry,
                                                                         bool overwrite_edits);

// The job with both flags off, announced by "transcription:status" running, then failed or done
// and "transcription:done".
void run_transcription_task(const shell::AppHandle& app, const std::string& note_id);

// Starts `run_transcription_task` on the task runtime and returns at once; without a runtime
// (start-up not done) the note stays pending for the next start.
void spawn_transcription_task(const shell::AppHandle& app, std::string note_id);

}  // namespace kelvanto::app::pipeline
