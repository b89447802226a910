/*
 * Turns the attendees of a note's calendar entry into speaker candidates and uses such candidates
 * to settle voice matches. calendar_priors_for_note reads the names from the note's header, ties
 * each to a contact where it can and, if that contact's voice is in the gallery, to a speaker id;
 * the gallery's owner may be added at the end. apply_calendar_priors takes a candidate list, first
 * resolves conflicting matches with the expected speaker ids, then builds the participants.
 */
#include "kelvanto/app/pipeline/calendar_priors.hpp"

#include <algorithm>
#include <optional>
#include <set>

#include "kelvanto/app/calendar/calendar_enrichment.hpp"
#include "kelvanto/base/unicode.hpp"
#include "kelvanto/vault/contact_lookup.hpp"
#include "kelvanto/vault/contacts_vault.hpp"
#include "kelvanto/vault/note_reads.hpp"

namespace kelvanto::app::pipeline {
namespace {

// The attendee names of a system-calendar mapping; nothing for any other source or shape.
std::vector<std::string> system_calendar_attendees(const base::yaml::Node* calendar) {
  if (calendar == nullptr || !calendar->is_mapping()) return {};
  const base::yaml::Node* source = calendar->find("source");
  if (source == nullptr || source->as_string() != calendar::kSystemCalendarLabel) return {};
  std::vector<std::string> names;
  const base::yaml::Node* attendees = calendar->find("attendees");
  if (attendees == nullptr || !attendees->is_sequence()) return names;
  for (const base::yaml::Node& item : attendees->items()) {
    if (auto name = item.as_string()) names.emplace_back(*name);
  }
  return names;
}

// White space runs become one space; none at the ends.
std::string collapse_white_space(std::string_view text) {
  std::string out;
  bool pending_space = false;
  std::size_t pos = 0;
  while (auto c = base::unicode::next_scalar(text, pos)) {
    if (base::unicode::is_white_space(*c)) {
      // The space is owed, not written, until another character follows, which drops it at the
      // end; while out is empty none is owed. "  Ann \t Lee " becomes "Ann Lee".
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out.push_back(' ');
    pending_space = false;
    base::unicode::append_utf8(out, *c);
  }
  return out;
}

}  // namespace

std::vector<voiceid::CalendarCandidate> calendar_priors_for_note(
    vault::Vault& vault, std::string_view note_id, std::span<const voiceid::GalleryVoice> voices) {
  auto note = vault::read_note(vault, note_id);
  if (!note) return {};
  const std::vector<std::string> attendees =
      system_calendar_attendees(vault::find_extra_key(note->frontmatter.extra, "calendar"));
  std::set<std::int64_t> gallery_ids;
  for (const auto& voice : voices) gallery_ids.insert(voice.id);

  // Filled when the first name with words needs it, so a note without such attendees does not load
  // the list here. If listing fails, that attendee is dropped and the next one tries again.
  std::optional<std::vector<vault::Contact>> contacts;
  std::set<std::string> seen;
  std::vector<voiceid::CalendarCandidate> candidates;
  for (const std::string& attendee : attendees) {
    const std::string name = collapse_white_space(attendee);
    if (name.empty()) continue;
    voiceid::CalendarCandidate candidate{name, std::nullopt, std::nullopt};
    const std::vector<std::string> words = vault::name_words(name);
    if (!words.empty()) {
      if (!contacts) {
        auto listed = vault::list_contacts(vault);
        if (!listed) continue;
        contacts = std::move(*listed);
      }
      const vault::Contact* match = vault::find_contact_for_participant(*contacts, words);
      if (match != nullptr) {
        // Looks for a second match in the contacts behind the first: with a match at index 2 of 5,
        // indexes 3 and 4 are searched. This needs match to point into contacts.
        const auto after =
            std::span(*contacts).subspan(static_cast<std::size_t>(match - contacts->data()) + 1);
        if (vault::find_contact_for_participant(after, words) != nullptr) continue;  // ambiguous
        candidate.display_name = match->frontmatter.name;
        candidate.contact_slug = match->slug;
        // A voice id that is not among the given gallery voices is left out, but the contact's
        // name and slug are kept.
        if (match->frontmatter.voice_id && gallery_ids.contains(*match->frontmatter.voice_id)) {
          candidate.speaker_id = match->frontmatter.voice_id;
        }
      }
    }
    // Two attendees that lead to one contact share its slug and give one candidate.
    if (seen.insert(candidate.contact_slug.value_or(candidate.display_name)).second) {
      candidates.push_back(std::move(candidate));
    }
  }

  // The owner joins other candidates but is not added alone, nor when an attendee already resolved
  // to the owner's voice.
  if (candidates.empty()) return candidates;
  const auto owner = std::ranges::find_if(voices, &voiceid::GalleryVoice::is_self);
  if (owner == voices.end()) return candidates;
  if (std::ranges::any_of(candidates, [&](const auto& c) { return c.speaker_id == owner->id; }))
    return candidates;
  voiceid::CalendarCandidate self{owner->display_name, std::nullopt, owner->id};
  // A failed lookup is not an error here; the gallery's display name stays.
  if (auto contact = vault::find_contact_by_voice(vault, owner->id); contact && *contact) {
    self.display_name = (*contact)->frontmatter.name;
    self.contact_slug = (*contact)->slug;
  }
  candidates.push_back(std::move(self));
  return candidates;
}

void apply_calendar_priors(std::vector<voiceid::Participant>& participants,
                           std::span<const voiceid::GalleryVoice> voices,
                           std::span<const voiceid::CalendarCandidate> priors,
                           const voiceid::MatchConfig& config, const voiceid::Cohort* cohort) {
  if (priors.empty()) return;
  std::set<std::int64_t> expected;
  for (const auto& prior : priors) {
    if (prior.speaker_id) expected.insert(*prior.speaker_id);
  }
  voiceid::resolve_match_conflicts(participants, voices, expected, config, cohort);
  voiceid::build_participants(participants, priors);
}

}  // namespace kelvanto::app::pipeline
