/*
 * Carries speaker names corrected during a live session over to the participants of the finished
 * note. The corrections are read from the note's folder and their vectors are exchanged with the
 * gallery, which must come first because matching and enrolling use those vectors. The file is
 * then rewritten without the vectors the gallery took, the names are applied, and selected samples
 * are enrolled. Gallery and rewrite failures are logged and do not stop the names from being
 * applied.
 */
#include "kelvanto/app/pipeline/live_corrections.hpp"

#include <fmt/format.h>

#include "kelvanto/base/log.hpp"
#include "kelvanto/voiceid/corrections.hpp"
#include "kelvanto/voiceid/live_corrections.hpp"

namespace kelvanto::app::pipeline {
namespace {

constexpr std::string_view kTarget = "kelvanto_lib::commands";

// Which vectors now live in the gallery, per correction.
struct Relocated {
  std::vector<bool> band;
  std::vector<bool> enroll;
  bool any = false;
};

// Stores each non-empty vector in its slot, or restores an empty one from the slot.
Relocated relocate(const AppState& state, std::string_view note_id,
                   std::vector<voiceid::LiveCorrection>& corrections) {
  // Every flag starts false, so leaving early without a gallery also means that the file is not
  // rewritten.
  Relocated out{std::vector<bool>(corrections.size()), std::vector<bool>(corrections.size())};
  std::lock_guard lock(state.gallery_writer->mutex);
  auto& gallery = state.gallery_writer->value;
  if (!gallery) return out;
  auto stored = voiceid::Gallery::note_centroids(gallery->connection(), note_id);
  // A failed lookup is treated as an empty gallery: missing vectors stay missing, but those at
  // hand are still stored. The map is read before the loop, so it does not show vectors stored
  // during it.
  const auto slots = stored ? std::move(*stored) : std::map<std::string, voiceid::Voiceprint>{};
  // Returns true only when a vector was stored. A restored one gives false because the file did
  // not hold it, so there is nothing to take out.
  auto move_one = [&](voiceid::Voiceprint& vector, const std::string& slot, std::string_view failure) {
    if (vector.empty()) {
      if (const auto found = slots.find(slot); found != slots.end()) vector = found->second;
      return false;
    }
    // The vector also stays in memory after a successful store, as the later steps still need it.
    if (auto upserted = gallery->upsert_note_centroid(note_id, slot, vector); !upserted) {
      base::log::warn(kTarget, fmt::runtime(failure), note_id, upserted.error().message());
      return false;
    }
    return true;
  };
  for (std::size_t i = 0; i < corrections.size(); ++i) {
    auto& correction = corrections[i];
    out.band[i] = move_one(correction.centroid, fmt::format("lc{}", correction.live_speaker),
                           "voice-id: relocating correction centroid for {} failed: {}");
    if (correction.enroll_sample) {
      out.enroll[i] =
          move_one(correction.enroll_sample->centroid, fmt::format("le{}", correction.live_speaker),
                   "voice-id: relocating enroll centroid for {} failed: {}");
    }
    out.any = out.any || out.band[i] || out.enroll[i];
  }
  return out;
}

// Clears just the vectors flagged as stored. One whose store failed stays in the file, which is
// then its only lasting copy.
void scrub(const std::filesystem::path& folder, std::string_view note_id,
           std::span<const voiceid::LiveCorrection> corrections, const Relocated& relocated) {
  std::vector<voiceid::LiveCorrection> kept(corrections.begin(), corrections.end());
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (relocated.band[i]) kept[i].centroid.clear();
    if (relocated.enroll[i] && kept[i].enroll_sample) kept[i].enroll_sample->centroid.clear();
  }
  if (auto saved = voiceid::save_corrections(folder, kept); !saved)
    base::log::warn(kTarget, "voice-id: scrubbing corrections centroids for {} failed: {}", note_id,
                    saved.error().message());
}

void replay(const AppState& state, std::span<const voiceid::LiveCorrection> corrections,
            std::vector<voiceid::Participant>& participants) {
  const voiceid::Cohort* cohort = state.cohort.get();
  std::vector<bool> taken;
  // Participants the user has already named start as taken, so that a correction is not matched to
  // them.
  for (const auto& p : participants) taken.push_back(p.user_named);
  std::vector<std::pair<std::size_t, voiceid::RelocationResult>> ranked;
  for (std::size_t i = 0; i < corrections.size(); ++i) {
    // This first round scores each correction against the same starting state, only to settle the
    // order in which they may claim participants.
    const auto match = voiceid::relocate_correction(corrections[i].centroid, corrections[i].spans_ms,
                                                    participants, cohort, taken);
    if (match.method != voiceid::RelocationResult::Method::none) ranked.emplace_back(i, match);
  }
  voiceid::sort_slot_scores(ranked);
  std::size_t applied = 0;
  for (const auto& [index, first] : ranked) {
    const auto& correction = corrections[index];
    // The match is worked out again because an earlier correction may have claimed the
    // participant. If two corrections both pointed at participant 0, the first in order takes it,
    // and the second either finds another or is dropped.
    const auto match =
        voiceid::relocate_correction(correction.centroid, correction.spans_ms, participants, cohort, taken);
    if (match.method == voiceid::RelocationResult::Method::none) continue;
    // Has to be set before the next correction is matched, or two names could go to one
    // participant.
    taken[match.participant] = true;
    auto& p = participants[match.participant];
    p.label = correction.name;
    p.speaker_id = correction.person_id;
    p.matched = true;
    p.user_named = true;
    p.attribution = "manual";
    // The name is now settled by hand, so a pending suggestion is removed.
    p.suggestion.reset();
    ++applied;
  }
  base::log::info(kTarget, "applied {}/{} durable live speaker correction(s) to finalized note", applied,
                  corrections.size());
}

void enroll(const AppState& state, std::string_view note_id,
            std::span<const voiceid::LiveCorrection> corrections) {
  const auto selected = voiceid::select_enroll_corrections(corrections);
  if (selected.empty()) return;
  std::size_t count = 0;
  {
    std::lock_guard lock(state.gallery_writer->mutex);
    auto& gallery = state.gallery_writer->value;
    if (!gallery) return;
    for (const auto& [voice, sample] : selected) {
      auto stored = gallery->finalize_correction_sample(voice, note_id, sample.centroid,
                                                        static_cast<std::int64_t>(sample.speech_ms));
      if (!stored) {
        base::log::warn(kTarget, "voice-id: consented-correction enroll failed: {}",
                        stored.error().message());
        // The first failure ends the enrolling; samples finished before it remain and are still
        // counted below.
        break;
      }
      // A call can succeed and still report false, and such a sample is left out of the count.
      if (*stored) ++count;
    }
  }
  if (count > 0)
    base::log::info(kTarget,
                    "voice-id: finalized {} authoritative consented correction sample(s) for note {}", count,
                    note_id);
}

}  // namespace

void apply_live_corrections(const AppState& state, std::string_view note_id,
                            const std::filesystem::path& speakers_path,
                            std::vector<voiceid::Participant>& participants) {
  // A bare file name has no folder in which to look for corrections.
  if (!speakers_path.has_parent_path()) return;
  const auto folder = speakers_path.parent_path();
  auto loaded = voiceid::load_corrections_strict(folder);
  if (!loaded) {
    base::log::warn(kTarget, "could not read live speaker corrections for {}: {}", folder.string(),
                    loaded.error().message());
    return;
  }
  const std::vector<voiceid::LiveCorrection> as_read = std::move(*loaded);
  if (as_read.empty()) return;
  auto corrections = as_read;
  const Relocated relocated = relocate(state, note_id, corrections);
  // The rewrite starts from the file's own list: vectors restored from the gallery stay out of it.
  if (relocated.any) scrub(folder, note_id, as_read, relocated);
  replay(state, corrections, participants);
  enroll(state, note_id, corrections);
}

}  // namespace kelvanto::app::pipeline
