#pragma once

#include <expected>
#include <string>

#include "kelvanto/app/command_table.hpp"

namespace kelvanto::app {

// transcribe_note, retry_transcription, rerun_enrichment, and pipeline_jobs, the jobs running now.
std::expected<void, std::string> add_pipeline_commands(CommandTable& table);

}  // namespace kelvanto::app
