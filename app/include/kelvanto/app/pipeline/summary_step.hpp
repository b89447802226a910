#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kelvanto/shell/shell.hpp"
#include "kelvanto/summarize/protocol.hpp"
#include "kelvanto/vault/error.hpp"
#include "kelvanto/vault/transcript.hpp"
#include "kelvanto/vault/transcript_save.hpp"
#include "kelvanto/vault/vault.hpp"

// The enrichment pass's summary step: the summarizer companion's reply turned into the note's
// generated summary.
namespace kelvanto::app::pipeline {

// A summary for the note, nothing when the note stays un-summarised (no companion, no model, no
// segments, a failed, degraded or empty reply), or the vault's error when the degraded marker
// could not be recorded. Prefers the resident companion of the summary lane and falls back to a
// one-shot run; both are bounded by KELVANTO_SUMMARIZE_IPC_TIMEOUT_SECS. Progress goes out as
// "summarising". The application state must be registered.
std::expected<std::optional<vault::MeetingSummary>, vault::VaultError> summarise_note(
    const shell::AppHandle& app, vault::Vault& vault, std::string_view note_id,
    const std::filesystem::path& summarizer_models_dir, std::span<const vault::TranscriptSegment> segments,
    const std::optional<std::string>& manual_notes);

// The same with the companion program given instead of looked up beside the running program
// (nothing: not installed).
std::expected<std::optional<vault::MeetingSummary>, vault::VaultError> summarise_note_using(
    const shell::AppHandle& app, vault::Vault& vault, std::string_view note_id,
    const std::optional<std::filesystem::path>& sidecar, const std::filesystem::path& summarizer_models_dir,
    std::span<const vault::TranscriptSegment> segments, const std::optional<std::string>& manual_notes);

// The summary Markdown and header entries of a reply; pure.
vault::MeetingSummary render_summary_markdown(const summarize::SummaryRepr& summary);

}  // namespace kelvanto::app::pipeline
