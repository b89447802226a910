#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "kelvanto/app/app_state.hpp"
#include "kelvanto/base/sample_source.hpp"
#include "kelvanto/vault/vault.hpp"
#include "kelvanto/voiceid/participant.hpp"

namespace kelvanto::app::pipeline {

// Writes the note header's participant keys from the participants: `participants` (each distinct
// label once, first place kept), "participant_attribution" (label to attribution, first
// attributed participant per label) and "participant_meta" (the owner's "is_self" and the linked
// contact's "role" of matched participants); a mapping without entries is left out. The summary,
// action-item and decision sections of the body are drawn again from the header's values; the
// rest of the note stays as it is.
std::expected<void, std::string> write_participant_frontmatter(
    vault::Vault& vault, std::string_view note_id, std::span<const voiceid::Participant> participants);

// Adds each confidently attributed participant's fingerprint (similarity at least 0.7, matched,
// 6 s of speech) to its voice as an "auto_attribution" sample, with a clip of its first sample
// range when the note's 16 kHz audio is given (not null). Failures are logged.
void grow_voice_fingerprint(const AppState& state, std::string_view note_id, const base::SampleSource* audio,
                            std::span<const voiceid::Participant> participants);

}  // namespace kelvanto::app::pipeline
