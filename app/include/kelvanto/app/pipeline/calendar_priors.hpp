#pragma once

#include <span>
#include <string_view>
#include <vector>

#include "kelvanto/vault/vault.hpp"
#include "kelvanto/voiceid/gallery_records.hpp"
#include "kelvanto/voiceid/matcher.hpp"
#include "kelvanto/voiceid/participant.hpp"

namespace kelvanto::app::pipeline {

// The attendees of the note's system-calendar meeting (its "calendar" header mapping) as name
// candidates for voice identification: each tied to its one matching contact and that contact's
// gallery voice when there is one, de-duplicated, plus the owner's voice when any candidate exists.
// Empty for a note without the mapping, an unreadable one, or a meeting of another source.
std::vector<voiceid::CalendarCandidate> calendar_priors_for_note(
    vault::Vault& vault, std::string_view note_id, std::span<const voiceid::GalleryVoice> voices);

// With at least one prior: suggestions are revisited against the priors' voices (marked as from
// the calendar, weak ones re-targeted to an attendee's voice), then the open participants get the
// remaining candidates as calendar suggestions.
void apply_calendar_priors(std::vector<voiceid::Participant>& participants,
                           std::span<const voiceid::GalleryVoice> voices,
                           std::span<const voiceid::CalendarCandidate> priors,
                           const voiceid::MatchConfig& config, const voiceid::Cohort* cohort);

}  // namespace kelvanto::app::pipeline
