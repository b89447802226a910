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
// segments, a failed or degraded reply), or the vault's error when the degraded marker could not
// be recorded.
std::expected<std::optional<vault::MeetingSummary>, vault::Error> summarise_note(
    const shell::AppHandle& app, vault::Vault& vault, std::string_view note_id,
    const std::filesystem::path& summarizer_models_dir, std::span<const vault::TranscriptSegment> segments,
    const std::optional<std::string>& manual_notes);

// The summary Markdown and header entries of a reply; pure.
vault::MeetingSummary render_summary_markdown(const summarize::SummaryRepr& summary);

}  // namespace kelvanto::app::pipeline
