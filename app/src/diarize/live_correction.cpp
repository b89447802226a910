// What a live correction leaves for the finished note: its record in corrections.json and, with
// the user's consent, a voice sample to enrol.
#include <limits>

#include "kelvanto/app/diarize/live_diarize.hpp"
#include "kelvanto/base/log.hpp"
#include "kelvanto/voiceid/overlap.hpp"

namespace kelvanto::app {
namespace {

// Limits the speech in one sample as a whole. A single piece of exactly 20000 ms still fits.
constexpr std::uint64_t kMaxEnrollSpeechMs = 20'000;

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  // The room left is compared before adding, since the unsigned sum would otherwise wrap round to
  // a small number and pass the limit check.
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max()
                                                           : a + b;
}

// Newest first: the first piece short enough, then older ones while the total stays in bounds.
std::vector<const LivePiece*> select_pieces(const std::vector<const LivePiece*>& kept) {
  std::vector<const LivePiece*> selected;
  std::uint64_t total = 0;
  // With pieces of 9000, 8000, 25000 and 7000 ms from oldest to newest, 7000 is taken, 25000 is
  // skipped as too long, 8000 brings the total to 15000, and 9000 is skipped because it would make
  // 24000.
  for (auto it = kept.rbegin(); it != kept.rend(); ++it) {
    const std::uint64_t speech = (*it)->speech_ms;
    if (speech > kMaxEnrollSpeechMs) continue;
    // Skipping instead of stopping lets a shorter, older piece still fill the remaining room.
    if (!selected.empty() && saturating_add(total, speech) > kMaxEnrollSpeechMs) continue;
    selected.push_back(*it);
    total = saturating_add(total, speech);
  }
  return selected;
}

}  // namespace

// Gives a sample only for a known person, with consent, and when the speaker's pieces agree with
// each other; an undecided speaker is refused too. The pointers gathered here point into the label
// state, which must stay unchanged until the sample is built.
std::optional<voiceid::EnrollSample> live_speaker_enroll_sample(const LiveLabelState& labels,
                                                                std::uint32_t live_speaker,
                                                                bool person_id_present, bool consent_enroll,
                                                                const voiceid::Cohort* cohort) {
  if (!person_id_present || !consent_enroll) return std::nullopt;
  const auto found = labels.speakers.find(live_speaker);
  if (found == labels.speakers.end()) return std::nullopt;
  const auto& pieces = found->second.pieces;
  if (live_speaker_consistency(pieces, cohort) != Consistency::consistent) return std::nullopt;

  // The two lists grow in step, so the flag at an index belongs to the usable piece at the same
  // index.
  std::vector<const LivePiece*> usable;
  std::vector<voiceid::Voiceprint> vectors;
  for (const auto& piece : pieces) {
    if (cohort) {
      // The centred vector serves only the comparison between pieces; the sample itself is
      // averaged from the original centroids.
      if (auto v = centred_unit(piece.centroid, cohort->mean)) {
        usable.push_back(&piece);
        vectors.push_back(std::move(*v));
      }
    } else if (!piece.centroid.empty()) {
      usable.push_back(&piece);
      vectors.push_back(piece.centroid);
    }
  }
  if (usable.size() < 3) return std::nullopt;
  const auto flags = voiceid::overlap_ranges(vectors, 0.5f);
  std::vector<const LivePiece*> kept;
  for (std::size_t i = 0; i < usable.size(); ++i) {
    if (flags[i]) kept.push_back(usable[i]);
  }
  const auto selected = select_pieces(kept);
  if (selected.empty()) return std::nullopt;

  voiceid::EnrollSample sample;
  // The newest selected piece sets the length of the result, and the minimum taken below keeps the
  // sum inside both vectors if lengths differ.
  sample.centroid.assign(selected.front()->centroid.size(), 0.0f);
  for (const auto* piece : selected) {
    const std::size_t n = std::min(piece->centroid.size(), sample.centroid.size());
    for (std::size_t i = 0; i < n; ++i) sample.centroid[i] += piece->centroid[i];
    sample.speech_ms = saturating_add(sample.speech_ms, piece->speech_ms);
  }
  // Each piece weighs the same whatever its duration, so 0.2 and 0.6 average to 0.4. The empty
  // check above rules out a division by zero.
  const auto count = static_cast<float>(selected.size());
  for (float& x : sample.centroid) x /= count;
  return sample;
}

// Writes the correction for the finished note and returns nothing: a failed load or save is only
// logged, and the caller applies the live pin regardless.
void persist_live_correction(const std::filesystem::path& draft_folder, std::uint32_t live_speaker,
                             std::optional<std::int64_t> person_id, const std::string& name,
                             const std::optional<std::vector<float>>& centroid,
                             const std::optional<std::vector<diarize::LiveBand>>& merged,
                             std::optional<voiceid::EnrollSample> enroll_sample) {
  // A speaker without a centroid is stored with an empty vector.
  voiceid::LiveCorrection record{
      live_speaker, centroid.value_or(std::vector<float>{}), {}, person_id, name, std::move(enroll_sample)};
  if (merged) {
    for (const auto& band : *merged) {
      // Only the bands of the corrected speaker become spans; before the first successful window
      // there are none and the list stays empty.
      if (band.speaker == live_speaker) record.spans_ms.push_back({band.start_ms, band.end_ms});
    }
  }
  const auto fail = [](const voiceid::VoiceIdError& error) {
    base::log::warn(
        kLiveDiarizeTarget,
        "live diarize: could not persist speaker correction for finalize (live pin still applied): {}",
        error.message());
  };
  // A file that does not parse is kept as it is rather than replaced by this one record.
  auto list = voiceid::load_corrections_strict(draft_folder);
  if (!list) return fail(list.error());
  // Dropping the earlier record keeps one per live speaker, so correcting speaker 2 twice leaves
  // just the second answer.
  std::erase_if(*list, [&](const voiceid::LiveCorrection& c) { return c.live_speaker == live_speaker; });
  list->push_back(std::move(record));
  if (auto saved = voiceid::save_corrections(draft_folder, *list); !saved) fail(saved.error());
}

}  // namespace kelvanto::app
