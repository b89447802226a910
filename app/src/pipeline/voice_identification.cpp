/*
 * Builds the participant list of a note. With a diarization outcome, both model files and an
 * embedder, it makes one profile per speaker cluster, matches the profiles against the known
 * voices, and turns each match into a name, a suggestion or a numbered label. Calendar priors and
 * fingerprint growth then work on the finished list. If an ingredient is missing or the audio
 * cannot be read, the list comes from the transcript's speaker labels instead. Participants,
 * matches and overlap flags belong together by index, so the list must keep its order.
 */
#include "kelvanto/app/pipeline/voice_identification.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <map>

#include "kelvanto/app/pipeline/calendar_priors.hpp"
#include "kelvanto/app/pipeline/participant_frontmatter.hpp"
#include "kelvanto/app/pipeline/resident_extractor.hpp"
#include "kelvanto/base/log.hpp"
#include "kelvanto/diarize/model_files.hpp"
#include "kelvanto/voiceid/matcher.hpp"

namespace kelvanto::app::pipeline {
namespace {

constexpr std::string_view kTarget = "kelvanto_lib::commands";

// The first owner voice's exemplars averaged, when they share one dimension.
std::optional<voiceid::Voiceprint> owner_mean(std::span<const voiceid::GalleryVoice> voices) {
  // Owner voices without exemplars are passed over, so a later one can still be used.
  const auto owner = std::ranges::find_if(
      voices, [](const auto& voice) { return voice.is_self && !voice.exemplars.empty(); });
  if (owner == voices.end()) return std::nullopt;
  const std::size_t dim = owner->exemplars.front().size();
  if (dim == 0 || std::ranges::any_of(owner->exemplars, [&](const auto& e) { return e.size() != dim; }))
    return std::nullopt;
  // A plain average per position, not normalised afterwards: {1, 3} and {3, 5} give {2, 4}.
  voiceid::Voiceprint mean(dim, 0.0F);
  for (const auto& exemplar : owner->exemplars)
    for (std::size_t i = 0; i < dim; ++i) mean[i] += exemplar[i];
  for (float& value : mean) value /= static_cast<float>(owner->exemplars.size());
  return mean;
}

bool finite(const voiceid::MatchOutcome& outcome) {
  return std::isfinite(outcome.similarity) && std::isfinite(outcome.margin);
}

}  // namespace

std::optional<std::vector<voiceid::Participant>> participants_from_labels(
    const vault::TranscriptDocument& transcript) {
  // The map sorts by name, so this list remembers who spoke first. Labels B, A, B give the order
  // B, A, and B becomes Participant 1.
  std::vector<std::string> order;
  std::map<std::string, std::vector<voiceid::TimeRange>> ranges;
  for (const auto& segment : transcript.segments) {
    // Skipping empty and reversed segments also keeps the subtraction of start from end below from
    // wrapping around.
    if (!segment.speaker || segment.end_ms <= segment.start_ms) continue;
    auto [entry, fresh] = ranges.try_emplace(*segment.speaker);
    if (fresh) order.push_back(*segment.speaker);
    entry->second.push_back({segment.start_ms, segment.end_ms});
  }
  if (order.empty()) return std::nullopt;
  std::vector<voiceid::Participant> participants;
  for (std::size_t k = 0; k < order.size(); ++k) {
    auto& spans = ranges[order[k]];
    // Summed before the ranges are cut down to the three longest: five ranges of 2000 ms count as
    // 10000 ms of speech, though only three are kept as samples.
    std::uint64_t total = 0;
    for (const auto& range : spans) total += range.end_ms - range.start_ms;
    voiceid::sort_ranges_longest_first(spans);
    if (spans.size() > 3) spans.resize(3);
    voiceid::Participant p;
    p.cluster = static_cast<std::uint32_t>(k);
    p.label = fmt::format("Participant {}", k + 1);
    p.samples_ms = std::move(spans);
    p.total_speech_ms = total;
    // Labels say nothing about sound quality, so all speech counts as reliable here.
    p.reliable_speech_ms = total;
    participants.push_back(std::move(p));
  }
  return participants;
}

std::optional<std::vector<voiceid::Participant>> identify_voices(
    const AppState& state, const std::filesystem::path& models_dir, std::string_view note_id,
    const VoiceIdSettings& settings, const vault::TranscriptDocument& transcript,
    const std::optional<DiarizationOutcome>& outcome) {
  const auto segmentation = diarize::resolve_model_path(models_dir, diarize::segmentation_model_spec());
  const auto embedding = diarize::resolve_model_path(models_dir, diarize::embedding_model_spec());
  if (!outcome || !segmentation || !embedding) return participants_from_labels(transcript);
  // The extractor that came with the outcome is preferred; the resident one is fetched only when
  // there is none.
  auto embedder = outcome->embedding_source;
  if (!embedder) embedder = resident_embedding_extractor(state, *embedding);
  if (!embedder) return participants_from_labels(transcript);

  const auto voices = gallery_voices(state);
  const voiceid::Cohort* cohort = state.cohort.get();
  voiceid::ProfileOptions options{3000, 0.5F, 3, owner_mean(voices), cohort};
  auto profiles = voiceid::build_speaker_profiles(outcome->turns, *outcome->lane_audio, *embedder, options);
  if (!profiles) {
    base::log::warn(kTarget, "voice identification failed: {}", profiles.error().message());
    return participants_from_labels(transcript);
  }
  // Asked after the profiles are built, because a lane that failed while being read may have left
  // them resting on incomplete audio. They are dropped in that case.
  if (outcome->lane_audio->failed()) {
    base::log::warn(kTarget, "voice identification failed: {}", "reading the recording's lane failed");
    return participants_from_labels(transcript);
  }
  // Has to happen before queries and participants are filled, so that both leave out the same
  // profiles and their indexes keep matching.
  std::erase_if(*profiles, [](const auto& profile) { return profile.fingerprint.empty(); });

  std::vector<voiceid::ClusterInput> queries;
  std::vector<voiceid::Participant> participants;
  for (const auto& profile : *profiles) {
    // Widened to 64 bits before adding 1, so the highest 32-bit cluster number does not wrap
    // around to "Speaker 0".
    queries.push_back({fmt::format("Speaker {}", std::uint64_t{profile.cluster} + 1), profile.fingerprint});
    voiceid::Participant p;
    p.cluster = profile.cluster;
    p.samples_ms = profile.sample_ranges;
    p.total_speech_ms = profile.total_speech_ms;
    p.reliable_speech_ms = profile.reliable_speech_ms;
    p.fingerprint = profile.fingerprint;
    participants.push_back(std::move(p));
  }
  const voiceid::MatchConfig config{3, settings.tau_abs, settings.tau_margin,
                                    settings.auto_attribution_enabled};
  const auto matches = voiceid::match_clusters(queries, voices, config, cohort);
  const auto flagged = voiceid::participant_overlap_suspects(participants, cohort, settings.overlap_near);

  // Moves on only for participants without a confident match. If the second of three is
  // recognised, the labels are Participant 1, the person's name, Participant 2.
  std::size_t counter = 1;
  for (std::size_t i = 0; i < participants.size(); ++i) {
    auto& p = participants[i];
    const auto& match = matches[i].outcome;
    const bool reliable = p.reliable_speech_ms >= voiceid::kReliableSpeechMs;
    // A score that is not a number can be neither trusted nor stored.
    const bool usable = finite(match);
    if (match.kind == voiceid::MatchOutcome::Kind::Confident && usable) {
      p.speaker_id = match.speaker_id;
      p.label = match.display_name;
      p.similarity = match.similarity;
      p.matched = true;
      p.attribution = "auto";
      // The owner flag is looked up among the gallery voices by the matched id.
      p.is_self =
          std::ranges::any_of(voices, [&](const auto& v) { return v.id == match.speaker_id && v.is_self; });
    } else {
      p.label = fmt::format("Participant {}", counter++);
      // A suggestion also needs finite scores, no overlap flag and enough reliable speech.
      // Otherwise the participant keeps just the numbered label, as does a confident match whose
      // score is not finite.
      if (match.kind == voiceid::MatchOutcome::Kind::Suggested && usable && !flagged[i] && reliable)
        p.suggestion =
            voiceid::Suggestion{match.speaker_id, match.display_name, match.similarity, match.margin, false};
    }
    // A flag on too little reliable speech is not reported as suspected overlap.
    p.overlap_suspect = flagged[i] && reliable;
  }
  if (settings.calendar_priors_enabled) {
    const auto vault = state.current_vault.read();
    // With no vault open the priors are an empty list, and the step below still runs.
    const auto priors =
        vault ? calendar_priors_for_note(*vault, note_id, voices) : std::vector<voiceid::CalendarCandidate>{};
    apply_calendar_priors(participants, voices, priors, config, cohort);
  }
  // Comes last, so that it works from the attributions as the calendar step left them.
  grow_voice_fingerprint(state, note_id, outcome->lane_audio.get(), participants);
  return participants;
}

}  // namespace kelvanto::app::pipeline
