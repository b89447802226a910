// Re-identifying a note's participants against the gallery, and discarding one.
#include <fmt/format.h>

#include "../people/contact_sync.hpp"
#include "../people/people_families.hpp"
#include "kelvanto/app/pipeline/calendar_priors.hpp"
#include "kelvanto/app/pipeline/participant_frontmatter.hpp"
#include "kelvanto/voiceid/matcher.hpp"
#include "participant_json.hpp"
#include "participant_steps.hpp"

namespace kelvanto::app::participants {
namespace {

// The note lock inside `edit` is held from open_note_speakers until this returns, so the read, the
// matching and each write form one step for other holders of that lock. The gallery mutex is taken
// inside it, in the order note then gallery; keep that order in new code.
CommandReply reidentify_speakers(CommandContext& context) {
  auto id = context.args().required_string("id");
  if (!id) return std::unexpected(id.error());
  auto edit = open_note_speakers(context, *id);
  if (!edit) return std::unexpected(edit.error());
  AppState& state = *edit->scope.state;
  // Must come before identify_clusters, which is handed these participants together with the
  // fingerprints filled in here.
  hydrate_note_centroids(state, *id, edit->participants);
  std::vector<voiceid::GalleryVoice> voices;
  {
    // The gallery is locked only while the voices are copied out, so the matching below runs
    // without holding it. With no gallery open, `voices` stays empty and matching still runs; a
    // load error ends the command before anything is written.
    std::lock_guard lock(state.gallery_writer->mutex);
    if (state.gallery_writer->value) {
      auto loaded = voiceid::Gallery::load_all(state.gallery_writer->value->connection());
      if (!loaded) return std::unexpected(loaded.error().message());
      voices = std::move(*loaded);
    }
  }
  const auto settings = state.settings_store->snapshot();
  const voiceid::MatchConfig config{.top_k = 3,
                                    .tau_abs = settings.auto_attribution_tau_abs,
                                    .tau_margin = settings.auto_attribution_tau_margin,
                                    .auto_attribution = settings.auto_attribution_enabled};
  edit->participants =
      voiceid::identify_clusters(edit->participants, voices, config, state.cohort.get(), settings.overlap_near);
  // Priors work on the participants identify_clusters returned, with the same voices and config.
  // Run earlier, their result would be replaced by the assignment above.
  if (settings.calendar_priors_enabled) {
    const auto priors = pipeline::calendar_priors_for_note(*edit->scope.vault, *id, voices);
    pipeline::apply_calendar_priors(edit->participants, voices, priors, config, state.cohort.get());
  }
  // The side file goes first: if it cannot be written, the command fails with fingerprints, note
  // header and transcript still untouched.
  if (auto saved = save_participants(*edit); !saved) return std::unexpected(saved.error());
  pipeline::grow_voice_fingerprint(state, *id, nullptr, edit->participants);
  write_back(*edit);
  return serialize_participants(edit->participants);
}

CommandReply discard_participant(CommandContext& context) {
  auto id = context.args().required_string("id");
  if (!id) return std::unexpected(id.error());
  auto cluster = context.args().required_u32("cluster");
  if (!cluster) return std::unexpected(cluster.error());
  auto edit = open_note_speakers(context, *id);
  if (!edit) return std::unexpected(edit.error());
  auto found = participant_of(edit->participants, *cluster);
  if (!found) return std::unexpected(found.error());
  // A copy, because `*found` points into the vector and the erase below shifts or ends the element
  // it points at.
  const voiceid::Participant removed = **found;
  // Pointer minus data() gives the index: the third participant yields 2, so begin() + 2 is
  // erased.
  edit->participants.erase(edit->participants.begin() + (*found - edit->participants.data()));
  if (auto saved = save_participants(*edit); !saved) return std::unexpected(saved.error());

  AppState& state = *edit->scope.state;
  bool voice_gone = false;
  {
    std::lock_guard lock(state.gallery_writer->mutex);
    // Gallery cleanup follows the saved side file and is best effort: results of the deletes are
    // dropped, and without a gallery the participant is still discarded.
    if (auto& gallery = state.gallery_writer->value) {
      (void)gallery->delete_note_centroid(*id, fmt::format("c{}", removed.cluster));
      if (removed.speaker_id) {
        const std::int64_t voice = *removed.speaker_id;
        (void)gallery->delete_note_samples(voice, *id);
        // Counted after this note's samples are deleted, so a voice whose samples all came from
        // this note shows 0 and is removed, while one with samples elsewhere stays. If the listing
        // fails, voice_gone stays false and both voice and contact are kept.
        if (auto listed = voiceid::Gallery::list_speakers(gallery->connection())) {
          const auto it = std::ranges::find(*listed, voice, &voiceid::SpeakerSummary::id);
          voice_gone = it == listed->end() || it->sample_count == 0;
          if (voice_gone) (void)gallery->delete_speaker(voice);
        }
      }
    }
  }
  // voice_gone can only become true where speaker_id held a value, so the dereference below is
  // valid.
  if (voice_gone) {
    (void)people::edit_voice_contact(state, *edit->scope.vault, *removed.speaker_id,
                                     [](vault::ContactFrontmatter& header) { header.voice_id.reset(); });
  }
  write_back(*edit);
  return serialize_participants(edit->participants);
}

}  // namespace

}  // namespace kelvanto::app::participants

namespace kelvanto::app::voices {

Added add_participant_commands(CommandTable& table) {
  // `auto spec` copies each entry, since initializer list elements are const and could not be
  // moved into the table. The first refused entry ends the loop and its error is returned.
  for (auto spec : {CommandSpec{"reidentify_speakers", CommandMode::task, participants::reidentify_speakers},
                    CommandSpec{"discard_participant", CommandMode::task, participants::discard_participant}}) {
    if (auto added = table.add(std::move(spec)); !added) return added;
  }
  return {};
}

}  // namespace kelvanto::app::voices
