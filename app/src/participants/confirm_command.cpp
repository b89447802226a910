// Accepting what identification or the calendar proposed for a participant.
#include <fmt/format.h>

#include "../people/contact_sync.hpp"
#include "../people/people_families.hpp"
#include "kelvanto/base/log.hpp"
#include "kelvanto/base/unicode.hpp"
#include "kelvanto/vault/contacts_vault.hpp"
#include "participant_json.hpp"
#include "participant_steps.hpp"
#include "speaker_links.hpp"

namespace kelvanto::app::participants {
namespace {

using people::kCommandsLogTarget;
using Failure = std::unexpected<std::string>;

// Shared by both calendar paths in confirm_suggestion: a suggestion marked as coming from the
// calendar, and a choice among calendar candidates.
constexpr std::string_view kExplicitOnly = "calendar suggestions require an explicit user confirmation";

// Locks the gallery mutex itself, so confirm_suggestion calls it before taking that lock. A closed
// gallery, a failed lookup and a gallery without an owner all give nullopt, and then no
// participant is marked as self.
std::optional<std::int64_t> owner_voice_id(AppState& state) {
  std::lock_guard lock(state.gallery_writer->mutex);
  if (!state.gallery_writer->value) return std::nullopt;
  auto owner = voiceid::Gallery::self_speaker(state.gallery_writer->value->connection());
  if (!owner || !*owner) return std::nullopt;
  return (*owner)->id;
}

// A given name must match exactly one candidate, with case counting. Without a name, only a
// deductive suggestion with a single candidate settles itself; anything else needs the user's
// choice.
std::expected<voiceid::CalendarCandidate, std::string> resolve_calendar_choice(
    const std::optional<voiceid::CalendarSuggestion>& calendar, const std::optional<std::string>& name) {
  if (!calendar) return Failure("participant has no calendar suggestion");
  // A missing name and one of blanks alone both end up empty, and so count as no choice.
  const std::string wanted(base::unicode::trim(name.value_or("")));
  if (!wanted.empty()) {
    const voiceid::CalendarCandidate* chosen = nullptr;
    for (const auto& candidate : calendar->candidates) {
      if (candidate.display_name != wanted) continue;
      // The loop runs on after a hit to find duplicates. With candidates Ana, Ben and Ana, the
      // name Ana is refused because it cannot tell the two apart.
      if (chosen) return Failure("calendar choice is ambiguous");
      chosen = &candidate;
    }
    if (!chosen) return Failure("calendar choice is not in the participant proposal");
    return *chosen;
  }
  if (calendar->deductive && calendar->candidates.size() == 1) return calendar->candidates.front();
  return Failure("calendar candidate is required for this suggestion");
}

// Returns the id of the voice that took the sample: the candidate's known speaker, or one newly
// added under the display name. The caller must hold the gallery mutex during the call.
std::expected<std::int64_t, std::string> voice_for_calendar_choice(voiceid::Gallery& gallery,
                                                                   const voiceid::CalendarCandidate& candidate,
                                                                   const voiceid::Participant& p,
                                                                   const std::string& note_id,
                                                                   const std::optional<voiceid::SampleClip>& clip,
                                                                   bool attested) {
  const auto duration = static_cast<std::int64_t>(p.total_speech_ms);
  // A known speaker only grows by one sample, so attestation is not asked for here; it is required
  // below, where a new voice is created.
  if (candidate.speaker_id) {
    auto added = gallery.accumulate_sample(*candidate.speaker_id, p.fingerprint, note_id, duration, clip,
                                           voiceid::ConsentBasis::enrollment);
    if (!added) return Failure(added.error().message());
    return *candidate.speaker_id;
  }
  if (!attested) return Failure("confirming a new calendar voice requires participant-notice attestation");
  auto added = gallery.add_speaker(candidate.display_name, false, p.fingerprint, note_id, duration, clip);
  if (!added) return Failure(added.error().message());
  return *added;
}

std::expected<void, std::string> link_calendar_contact(AppState& state, const vault::Vault& vault,
                                                       const std::string& slug, std::int64_t voice) {
  // Held from the read to the write, so another edit under the same contact lock cannot fall
  // between them and be overwritten.
  const auto lock = people::lock_contact(state, slug);
  auto contact = vault::read_contact(vault, slug);
  if (!contact) return Failure(contact.error().message());
  if (!*contact) return Failure(fmt::format("calendar contact {} no longer exists", slug));
  const auto linked = (*contact)->frontmatter.voice_id;
  // An empty optional never equals a number, so an unlinked contact passes both tests. A contact
  // already on this voice succeeds without a write, and one on another voice is left as it is.
  if (linked == voice) return {};
  if (linked) return Failure(fmt::format("calendar contact {} is already linked to another voice", slug));
  auto header = (*contact)->frontmatter;
  header.voice_id = voice;
  header.updated_at = people::now_utc();
  if (auto written = vault::write_contact_file(vault.root(), slug, header, (*contact)->body); !written)
    return Failure(written.error().message());
  return {};
}

// Compares byte by byte and needs equal lengths. The casts matter because tolower is undefined for
// negative values other than EOF, which bytes of non-ASCII text can be where char is signed.
bool ascii_iequal(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

// Takes the chosen person out of the other participants' proposals. If speaker 7 was chosen, a
// list of 7 and 9 shrinks to 9 and becomes deductive, so it can then be confirmed without a name.
void prune_calendar_candidates(std::vector<voiceid::Participant>& participants, const voiceid::CalendarCandidate& chosen) {
  for (auto& p : participants) {
    if (!p.calendar_suggestion) continue;
    auto& candidates = p.calendar_suggestion->candidates;
    std::erase_if(candidates, [&](const voiceid::CalendarCandidate& c) {
      // A chosen candidate with a speaker id is matched by that id alone. One without is matched
      // by name, and only against candidates that also have no id, so a known speaker of the same
      // name stays proposed.
      if (chosen.speaker_id) return c.speaker_id == chosen.speaker_id;
      return !c.speaker_id && ascii_iequal(c.display_name, chosen.display_name);
    });
    if (candidates.size() == 1) p.calendar_suggestion->deductive = true;
    // Comes last because reset() destroys the vector that `candidates` refers to.
    if (candidates.empty()) p.calendar_suggestion.reset();
  }
}

CommandReply confirm_suggestion(CommandContext& context) {
  auto via = context.args().optional_string("via");
  if (!via) return std::unexpected(via.error());
  if (*via && **via != "manual" && **via != "auto")
    return Failure(fmt::format("confirm_suggestion: unknown via value {}", **via));
  // A missing `via` compares unequal to "auto" and is therefore treated as a manual confirmation.
  const bool automatic = *via == "auto";
  auto id = context.args().required_string("id");
  if (!id) return std::unexpected(id.error());
  auto cluster = context.args().required_u32("cluster");
  if (!cluster) return std::unexpected(cluster.error());
  auto calendar_name = context.args().optional_string("calendarName");
  if (!calendar_name) return std::unexpected(calendar_name.error());
  auto attested = context.args().optional_bool("enrollmentAttested");
  if (!attested) return std::unexpected(attested.error());

  auto edit = open_note_speakers(context, *id);
  if (!edit) return std::unexpected(edit.error());
  AppState& state = *edit->scope.state;
  // Runs before the participant is copied below, so the fingerprint tests see what it left in the
  // list.
  hydrate_note_centroids(state, *id, edit->participants);
  const auto owner = owner_voice_id(state);
  auto found = participant_of(edit->participants, *cluster);
  if (!found) return std::unexpected(found.error());
  // A copy, because the entries in the list can be relinked before the result is written. The
  // suggestion and its similarity are still read from it near the end.
  const voiceid::Participant p = **found;

  std::string name;
  std::optional<std::int64_t> voice;
  std::optional<voiceid::CalendarCandidate> chosen;
  // A direct suggestion takes precedence over a calendar one and always brings a voice id. A
  // calendar candidate may have none, which leaves `voice` empty until a sample creates one.
  if (p.suggestion) {
    if (automatic && p.suggestion->from_calendar) return Failure(std::string(kExplicitOnly));
    name = p.suggestion->display_name;
    voice = p.suggestion->speaker_id;
  } else {
    auto candidate = resolve_calendar_choice(p.calendar_suggestion, *calendar_name);
    if (!candidate) return std::unexpected(candidate.error());
    if (automatic) return Failure(std::string(kExplicitOnly));
    name = candidate->display_name;
    voice = candidate->speaker_id;
    chosen = std::move(*candidate);
  }

  // A calendar choice adds a sample only from 6000 ms of speech, while a direct suggestion needs
  // just a fingerprint. At 5900 ms, a calendar candidate without a speaker id gives the
  // participant a name but no voice.
  const bool calendar_sample = chosen && !p.fingerprint.empty() && p.total_speech_ms >= 6000;
  const bool voice_sample = !chosen && !p.fingerprint.empty();
  if (calendar_sample || voice_sample) {
    std::optional<voiceid::SampleClip> clip;
    // The audio is loaded before the gallery mutex is taken, so others do not wait on it. If it
    // cannot be loaded, the sample is added without a clip.
    if (!p.samples_ms.empty()) {
      if (auto audio = load_note_audio(*edit)) clip = first_range_clip(*audio, p);
    }
    std::unique_lock lock(state.gallery_writer->mutex);
    if (!state.gallery_writer->value) return Failure(std::string(people::kGalleryUnavailable));
    voiceid::Gallery& gallery = *state.gallery_writer->value;
    if (calendar_sample) {
      auto settled = voice_for_calendar_choice(gallery, *chosen, p, *id, clip, attested->value_or(false));
      // Collected while the lock is still held, and also when the sample failed. The lock is then
      // released before the participants and other records are brought in line with the merges.
      const auto merged = gallery.take_merged_pairs();
      lock.unlock();
      if (!merged.empty()) {
        SpeakerRelinks relinks;
        relinks.add_merged_pairs(merged);
        relink_participants(edit->participants, relinks);
        settle_merged_voices(state, *edit->scope.vault, merged, edit->path);
      }
      // Tested only after the merges are settled, because the gallery can report merged pairs even
      // when this step returned an error.
      if (!settled) return std::unexpected(settled.error());
      voice = *settled;
    } else {
      // The consent basis records whether the sample was attributed automatically or confirmed by
      // the user.
      const auto basis = automatic ? voiceid::ConsentBasis::auto_attribution : voiceid::ConsentBasis::enrollment;
      auto added = gallery.accumulate_sample(*voice, p.fingerprint, *id, static_cast<std::int64_t>(p.total_speech_ms),
                                             clip, basis);
      // Unlike on the calendar path, a failure here is only logged: the voice id is already known,
      // so the confirmation itself can still be saved.
      if (!added) {
        base::log::warn(kCommandsLogTarget, "voice-id: confirm-suggestion accumulate failed: {}", added.error().message());
      } else if (*added) {
        base::log::info(kCommandsLogTarget, "voice-id: confirmed suggestion → grew fingerprint for speaker {} (note {})",
                        *voice, *id);
      }
    }
  }

  // Without a voice there is nothing to link. A candidate's own contact is preferred over finding
  // or making one for the voice, and a failed link is logged without stopping the confirmation.
  if (voice) {
    auto linked = chosen && chosen->contact_slug
                      ? link_calendar_contact(state, *edit->scope.vault, *chosen->contact_slug, *voice)
                      : people::ensure_contact_for_voice(state, *edit->scope.vault, *voice, name);
    if (!linked) base::log::warn(kCommandsLogTarget, "contact link for confirmed voice {} failed: {}", *voice, linked.error());
  }

  auto target = participant_of(edit->participants, *cluster);
  if (!target) return std::unexpected(target.error());
  voiceid::Participant& q = **target;
  q.label = name;
  q.speaker_id = voice;
  q.matched = true;
  q.user_named = true;
  // A calendar choice rests on no voice comparison, so any earlier similarity is cleared instead
  // of kept.
  q.similarity = chosen ? std::nullopt : std::optional<float>(p.suggestion->similarity);
  q.suggestion.reset();
  q.calendar_suggestion.reset();
  q.attribution = automatic ? "auto" : "confirmed";
  // Both ids must be present, so an unknown owner never turns a participant without a voice into
  // self.
  q.is_self = voice && owner && *voice == *owner;
  // The confirmed participant's own calendar suggestion is already cleared, so only the others are
  // pruned.
  if (chosen) prune_calendar_candidates(edit->participants, *chosen);
  // The participants must be saved before write_back runs; a failed save ends the command with
  // neither write_back nor a reply list.
  if (auto saved = save_participants(*edit); !saved) return std::unexpected(saved.error());
  write_back(*edit);
  return serialize_participants(edit->participants);
}

}  // namespace

}  // namespace kelvanto::app::participants

namespace kelvanto::app::voices {

Added add_confirm_commands(CommandTable& table) {
  return table.add({"confirm_suggestion", CommandMode::task, participants::confirm_suggestion});
}

}  // namespace kelvanto::app::voices
