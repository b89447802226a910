#pragma once

#include <expected>
#include <string>
#include <vector>

#include "kelvanto/base/json_value.hpp"
#include "kelvanto/vault/index_rows.hpp"

// A note as every list, read and edit reply shows it: one index row as a JSON object.
namespace kelvanto::vault {

// Keys in this order: id, title, started_at, duration_seconds (or null), path, audio (or null),
// transcript (or null), has_transcript, summary_line (left out when none), participants, tags,
// speaker_count (left out when none), participant_attribution, processing_status (left out when
// none).
base::json::Value note_summary_json(const NoteRow& row);

// The reply of a list command: the rows as one compact JSON array ("[]" when empty), or the
// read's error text unchanged.
std::expected<std::string, std::string> note_summaries_to_json(
    const std::expected<std::vector<NoteRow>, std::string>& rows);

}  // namespace kelvanto::vault
