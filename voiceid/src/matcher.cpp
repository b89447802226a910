/*
 * Compares speaker clusters with the voices in the gallery and turns the scores into names,
 * suggestions or numbered placeholders. PreparedGallery lays the exemplars out as rows,
 * match_clusters ranks the voices for each cluster and lets one cluster hold a confident match,
 * and identify_clusters builds participants from the outcome. resolve_match_conflicts and
 * build_participants then refine the open cases with calendar data, in that order, because the
 * second treats remaining suggestions as taken. Names given by the user take precedence over
 * matches.
 */
#include "kelvanto/voiceid/matcher.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <numeric>

#include "kelvanto/voiceid/cohort.hpp"
#include "kelvanto/voiceid/display_name.hpp"
#include "kelvanto/voiceid/overlap.hpp"
#include "kelvanto/voiceid/scoring.hpp"

namespace kelvanto::voiceid {
namespace {

struct Scored {
  // Position in the gallery's voice list, not the speaker id.
  std::size_t voice;
  float score;
};

// The best and second-best scored voices; equal scores go to the lower position.
struct Ranked {
  std::optional<Scored> best;
  std::optional<Scored> second;
};

Ranked ranked(const std::vector<std::optional<float>>& scores) {
  Ranked out;
  for (std::size_t v = 0; v < scores.size(); ++v) {
    if (!scores[v]) continue;
    const Scored s{v, *scores[v]};
    if (!out.best || s.score > out.best->score) {
      // The old best moves down before it is replaced. Scores 0.6, 0.8, 0.7 give best 0.8; second
      // is first 0.6 and then 0.7.
      out.second = out.best;
      out.best = s;
    } else if (!out.second || s.score > out.second->score) {
      out.second = s;
    }
  }
  return out;
}

MatchOutcome decide(const Ranked& scored, std::span<const GalleryVoice> voices, const MatchConfig& config) {
  // Written as a negated comparison so that a NaN score also ends up unmatched.
  if (!scored.best || !(scored.best->score > config.tau_abs)) return MatchOutcome{};
  const auto& best = *scored.best;
  // With no second voice the margin is the full score. Otherwise 0.62 against 0.55 gives 0.07,
  // which must exceed tau_margin for a confident match. With auto_attribution off, the result is
  // at most a suggestion.
  const float margin = best.score - (scored.second ? scored.second->score : 0.0F);
  const bool confident = margin > config.tau_margin && config.auto_attribution;
  MatchOutcome outcome;
  outcome.kind = confident ? MatchOutcome::Kind::Confident : MatchOutcome::Kind::Suggested;
  outcome.speaker_id = voices[best.voice].id;
  outcome.display_name = voices[best.voice].display_name;
  outcome.similarity = best.score;
  outcome.margin = margin;
  return outcome;
}

std::size_t at_least_one(std::size_t k) {
  return std::max<std::size_t>(k, 1);
}

}  // namespace

// Prepares the exemplars once so that many queries can be scored against them. The cohort pointer
// is kept and read again in scores, so the cohort must outlive the gallery.
PreparedGallery::PreparedGallery(std::span<const GalleryVoice> voices, const Cohort* cohort)
    : voices_(voices), cohort_(cohort) {
  if (cohort != nullptr) {
    // The cohort mean fixes the dimension because centering needs equal sizes. Without a cohort,
    // the first exemplar that is not empty decides, and exemplars of another size are left out of
    // the rows.
    dim_ = cohort->mean.size();
  } else {
    for (const auto& voice : voices) {
      if (!voice.exemplars.empty()) {
        dim_ = voice.exemplars.front().size();
        break;
      }
    }
  }
  std::vector<Voiceprint> rows;
  for (std::size_t v = 0; v < voices.size(); ++v) {
    for (const auto& exemplar : voices[v].exemplars) {
      if (exemplar.size() != dim_) continue;
      rows.push_back(cohort != nullptr ? centered_unit_vector(exemplar, cohort->mean) : exemplar);
      // Grows in step with rows, so owner_[r] is the voice of row r. Voices are visited in order,
      // which keeps the rows of one voice together, and scores depends on that.
      owner_.push_back(v);
    }
  }
  rows_ = BlockedRows(rows, dim_);
}

// Returns one entry per voice in gallery order, each based on its best top_k exemplars. An empty
// entry means that no comparison was possible, which is different from a low score.
std::vector<std::optional<float>> PreparedGallery::scores(std::span<const float> query,
                                                          std::size_t top_k) const {
  const std::size_t k = at_least_one(top_k);
  std::vector<std::optional<float>> out(voices_.size());
  if (query.empty()) return out;
  // The rows hold just one dimension, so a query of another size is compared with the original
  // exemplars, which may include some that were left out. With a cohort there is no such fallback
  // and the entries stay empty.
  if (cohort_ == nullptr && query.size() != dim_) {
    for (std::size_t v = 0; v < voices_.size(); ++v)
      out[v] = raw_speaker_score(query, voices_[v].exemplars, k);
    return out;
  }
  if (query.size() != dim_) return out;
  const Voiceprint q = cohort_ != nullptr ? centered_unit_vector(query, cohort_->mean)
                                          : Voiceprint(query.begin(), query.end());
  const float q_norm = norm(q);
  // A query of nearly zero length has no direction, and dividing by its norm would give
  // meaningless scores.
  if (!(q_norm > kNormEpsilon)) return out;
  std::vector<float> dots(rows_.size());
  rows_.dots(q, dots);
  const auto& norms = rows_.norms();
  // A voice's rows are consecutive: score each run as it ends.
  std::vector<float> run;
  for (std::size_t r = 0; r < dots.size(); ++r) {
    // Rounding can push a cosine slightly past 1 or -1, so it is clamped. Rows with a near-zero
    // norm are skipped.
    if (norms[r] > kNormEpsilon) run.push_back(std::clamp(dots[r] / (q_norm * norms[r]), -1.0F, 1.0F));
    // The last-row test comes first and guards the read of owner_[r + 1]. With owners 0, 0, 2 the
    // runs end at rows 1 and 2, and voice 1 keeps its empty entry.
    if (r + 1 == dots.size() || owner_[r + 1] != owner_[r]) {
      if (!run.empty()) out[owner_[r]] = mean_of_best(run, k);
      run.clear();
    }
  }
  return out;
}

// Returns the matches in the order of the clusters. Sorting touches just a list of indices, which
// decides who claims a voice first.
std::vector<ClusterMatch> match_clusters(std::span<const ClusterInput> clusters,
                                         const PreparedGallery& gallery, const MatchConfig& config) {
  std::vector<ClusterMatch> matches;
  matches.reserve(clusters.size());
  for (const auto& cluster : clusters) {
    const auto scored = ranked(gallery.scores(cluster.embedding, config.top_k));
    matches.push_back(ClusterMatch{cluster.label, decide(scored, gallery.voices(), config)});
  }
  // One voice, one confident cluster: the best-scoring cluster keeps it.
  auto best_of = [&](std::size_t i) {
    // The lowest float places unmatched clusters behind those with a real similarity, including
    // negative ones.
    return matches[i].outcome.kind == MatchOutcome::Kind::Unmatched ? std::numeric_limits<float>::lowest()
                                                                    : matches[i].outcome.similarity;
  };
  std::vector<std::size_t> order(matches.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return best_of(a) > best_of(b); });
  std::set<std::int64_t> claimed;
  for (const std::size_t i : order) {
    auto& outcome = matches[i].outcome;
    if (outcome.kind != MatchOutcome::Kind::Confident) continue;
    // If clusters with 0.81 and 0.74 are both confident about one voice, the first keeps it and
    // the second becomes a suggestion for the same speaker. It is not moved on to its second-best
    // voice.
    if (!claimed.insert(outcome.speaker_id).second) outcome.kind = MatchOutcome::Kind::Suggested;
  }
  return matches;
}

std::vector<ClusterMatch> match_clusters(std::span<const ClusterInput> clusters,
                                         std::span<const GalleryVoice> voices, const MatchConfig& config,
                                         const Cohort* cohort) {
  return match_clusters(clusters, PreparedGallery(voices, cohort), config);
}

std::vector<bool> participant_overlap_suspects(std::span<const Participant> participants,
                                               const Cohort* cohort, float floor) {
  std::vector<Voiceprint> prepared;
  std::vector<std::uint64_t> weights;
  for (const auto& participant : participants) {
    const auto& f = participant.fingerprint;
    // A fingerprint that does not fit the cohort is passed on unchanged instead of being dropped,
    // so the flags stay aligned with the participants by index.
    prepared.push_back(
        cohort != nullptr && f.size() == cohort->mean.size() ? centered_unit_vector(f, cohort->mean) : f);
    weights.push_back(participant.total_speech_ms);
  }
  return overlap_suspect_clusters(prepared, weights, floor);
}

// Builds a fresh list in the same order, with matches and overlap flags read by the same index.
// Measured data is copied from the stored participant, while names and attribution come from the
// match unless the user set them.
std::vector<Participant> identify_clusters(std::span<const Participant> participants,
                                           std::span<const GalleryVoice> voices, const MatchConfig& config,
                                           const Cohort* cohort, float overlap_floor) {
  std::vector<ClusterInput> inputs;
  for (const auto& participant : participants)
    inputs.push_back(ClusterInput{participant.label, participant.fingerprint});
  const auto matches = match_clusters(inputs, voices, config, cohort);
  const auto flagged = participant_overlap_suspects(participants, cohort, overlap_floor);
  std::set<std::int64_t> own_voices;
  for (const auto& voice : voices) {
    if (voice.is_self) own_voices.insert(voice.id);
  }

  std::vector<Participant> fresh;
  std::size_t counter = 1;
  for (std::size_t i = 0; i < participants.size(); ++i) {
    const auto& stored = participants[i];
    const auto& outcome = matches[i].outcome;
    Participant p;
    p.cluster = stored.cluster;
    p.samples_ms = stored.samples_ms;
    p.total_speech_ms = stored.total_speech_ms;
    p.reliable_speech_ms = stored.reliable_speech_ms;
    p.fingerprint = stored.fingerprint;
    const bool reliable = stored.reliable_speech_ms >= kReliableSpeechMs;
    if (outcome.kind == MatchOutcome::Kind::Confident) {
      p.label = outcome.display_name;
      p.speaker_id = outcome.speaker_id;
      p.matched = true;
      p.similarity = outcome.similarity;
      p.attribution = "auto";
    } else {
      // The number advances for participants without a confident match, even if a user-given name
      // replaces the label below. Unknown, user-named, unknown therefore yields Participant 1, the
      // given name and Participant 3.
      p.label = fmt::format("Participant {}", counter++);
      if (outcome.kind == MatchOutcome::Kind::Suggested) {
        p.suggestion =
            Suggestion{outcome.speaker_id, outcome.display_name, outcome.similarity, outcome.margin, false};
      }
    }
    if (stored.user_named) {
      p.label = stored.label;
      p.speaker_id = stored.speaker_id;
      p.matched = stored.matched;
      p.similarity = stored.similarity;
      p.attribution = stored.attribution;
      p.user_named = true;
      p.suggestion.reset();
      p.overlap_suspect = flagged[i] && reliable;
    } else {
      // A suggestion needs enough reliable speech and no suspected overlap. A confident match is
      // not withdrawn here.
      if (flagged[i] || !reliable) p.suggestion.reset();
      p.overlap_suspect = flagged[i] && reliable;
    }
    // Computed last, because the speaker id may come from the match or from the stored
    // participant.
    p.is_self = p.speaker_id && own_voices.contains(*p.speaker_id);
    fresh.push_back(std::move(p));
  }
  return fresh;
}

// Uses the voices expected from the calendar to confirm suggestions or to replace very close ones.
// Without expected voices nothing changes.
void resolve_match_conflicts(std::vector<Participant>& participants, std::span<const GalleryVoice> voices,
                             const std::set<std::int64_t>& expected_voice_ids, const MatchConfig& config,
                             const Cohort* cohort) {
  if (expected_voice_ids.empty()) return;
  std::set<std::int64_t> claimed;
  for (const auto& p : participants) {
    if (p.speaker_id) claimed.insert(*p.speaker_id);
  }
  std::vector<std::size_t> candidates;
  for (std::size_t i = 0; i < participants.size(); ++i) {
    if (participants[i].suggestion) candidates.push_back(i);
  }
  // The strongest suggestion goes first, since a voice claimed by one participant is no longer
  // available to the next.
  std::stable_sort(candidates.begin(), candidates.end(), [&](std::size_t a, std::size_t b) {
    return participants[a].suggestion->similarity > participants[b].suggestion->similarity;
  });
  const std::size_t k = at_least_one(config.top_k);
  for (const std::size_t i : candidates) {
    auto& p = participants[i];
    if (p.matched || p.user_named || p.overlap_suspect || p.reliable_speech_ms < kReliableSpeechMs ||
        p.fingerprint.empty()) {
      continue;
    }
    auto& suggestion = *p.suggestion;
    if (expected_voice_ids.contains(suggestion.speaker_id)) {
      // Only the first participant to claim an expected voice gets the calendar mark; a later one
      // keeps its suggestion without it.
      if (claimed.insert(suggestion.speaker_id).second) suggestion.from_calendar = true;
      continue;
    }
    // A suggestion that leads its runner-up by more than this small margin stands, even if the
    // person was not expected.
    if (suggestion.margin > std::min(config.tau_margin, 0.02F)) continue;
    std::vector<std::pair<const GalleryVoice*, float>> alternatives;
    for (const auto& voice : voices) {
      if (!expected_voice_ids.contains(voice.id) || claimed.contains(voice.id)) continue;
      const auto score = speaker_score(p.fingerprint, voice.exemplars, k, cohort);
      if (!score || !(*score > config.tau_abs) || !(*score >= suggestion.similarity - 0.02F)) continue;
      alternatives.emplace_back(&voice, *score);
    }
    // The replacement must be unambiguous: with two expected voices within 0.02 of the suggestion,
    // neither is chosen.
    if (alternatives.size() != 1) continue;
    const auto& [voice, score] = alternatives.front();
    // The margin is measured against the suggestion being replaced and can be negative: 0.60 in
    // place of 0.61 gives -0.01.
    suggestion = Suggestion{voice->id, voice->display_name, score, score - suggestion.similarity, true};
    claimed.insert(voice->id);
  }
}

// Offers calendar names that are still free to participants that are still unidentified. Old
// calendar suggestions are cleared first, so repeated calls do not build on earlier results.
void build_participants(std::vector<Participant>& participants,
                        std::span<const CalendarCandidate> candidates) {
  std::set<std::int64_t> taken_ids;
  std::set<std::string> taken_names;
  for (auto& p : participants) {
    p.calendar_suggestion.reset();
    if (p.speaker_id) {
      taken_ids.insert(*p.speaker_id);
    } else if (p.suggestion) {
      taken_ids.insert(p.suggestion->speaker_id);
    }
    if (p.matched || p.user_named) taken_names.insert(normalize_display_name(p.label));
  }
  std::vector<CalendarCandidate> remaining;
  for (const auto& candidate : candidates) {
    if (candidate.speaker_id && taken_ids.contains(*candidate.speaker_id)) continue;
    if (taken_names.contains(normalize_display_name(candidate.display_name))) continue;
    remaining.push_back(candidate);
  }
  // These pointers lead into participants, so the vector must not grow or shrink while they are in
  // use.
  std::vector<Participant*> open;
  for (auto& p : participants) {
    if (!p.matched && !p.user_named && !p.suggestion && !p.overlap_suspect &&
        p.reliable_speech_ms >= kReliableSpeechMs) {
      open.push_back(&p);
    }
  }
  // One open participant and one free name form a direct pair. With equal counts from two to six,
  // each open participant gets the full list to choose from. Unequal counts, such as two and
  // three, give no suggestion.
  if (open.size() == 1 && remaining.size() == 1) {
    open.front()->calendar_suggestion = CalendarSuggestion{true, remaining};
  } else if (open.size() == remaining.size() && open.size() < 7) {
    for (auto* p : open) p->calendar_suggestion = CalendarSuggestion{false, remaining};
  }
}

// Restores user-given identities after a new identification run, matching by cluster. Times and
// fingerprints stay those of the fresh participant, and suggestions are dropped because the name
// is settled.
void carry_over_user_named_participants(std::vector<Participant>& fresh,
                                        std::span<const Participant> previous) {
  for (auto& p : fresh) {
    const auto old = std::find_if(previous.begin(), previous.end(), [&](const Participant& o) {
      return o.cluster == p.cluster && o.user_named;
    });
    if (old == previous.end()) continue;
    p.label = old->label;
    p.speaker_id = old->speaker_id;
    p.matched = old->matched;
    p.attribution = old->attribution;
    p.user_named = true;
    p.suggestion.reset();
    p.calendar_suggestion.reset();
  }
}

// Reports for each profile its best voice above the threshold, so a profile gives one hit or none.
// Several profiles may hit the same voice, since nothing is claimed here.
std::vector<std::pair<std::uint32_t, std::int64_t>> gallery_hits(std::span<const SpeakerProfile> profiles,
                                                                 std::span<const GalleryVoice> voices,
                                                                 std::size_t top_k, const Cohort* cohort,
                                                                 float threshold) {
  std::vector<std::pair<std::uint32_t, std::int64_t>> hits;
  if (voices.empty()) return hits;
  const PreparedGallery gallery(voices, cohort);
  for (const auto& profile : profiles) {
    const auto scores = gallery.scores(profile.fingerprint, top_k);
    std::optional<std::size_t> best;
    for (std::size_t v = 0; v < scores.size(); ++v) {
      if (!scores[v]) continue;
      // Equal scores go to the lower speaker id, so the result does not depend on the order of the
      // gallery.
      if (!best || *scores[v] > *scores[*best] ||
          (*scores[v] == *scores[*best] && voices[v].id < voices[*best].id)) {
        best = v;
      }
    }
    if (best && *scores[*best] > threshold) hits.emplace_back(profile.cluster, voices[*best].id);
  }
  return hits;
}

}  // namespace kelvanto::voiceid
