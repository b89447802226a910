/*
 * Puts speaker labels on transcript segments by running the diarizer over a recording's audio
 * lanes. diarize_note resolves the models, decodes the lanes, chooses a plan from which of the
 * first two carry sound, and runs either one lane or both. Each path diarizes, passes the turns
 * through consolidate_speakers and returns one label slot per segment; the two-lane path also
 * looks for further speakers on the microphone. StepContext carries the shared inputs, and its
 * segments and embedder must be filled before a path starts. The working copy is changed only
 * after the analysis and the lane reads have succeeded.
 */
#include "kelvanto/app/pipeline/diarization_step.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <map>

#include "duration_text.hpp"
#include "kelvanto/app/pipeline/consolidation.hpp"
#include "kelvanto/app/pipeline/resident_extractor.hpp"
#include "kelvanto/base/log.hpp"
#include "kelvanto/diarize/clustering.hpp"
#include "kelvanto/diarize/config.hpp"
#include "kelvanto/diarize/model_files.hpp"
#include "kelvanto/diarize/turn_helpers.hpp"
#include "kelvanto/transcriber/markdown.hpp"
#include "kelvanto/transcriber/recording_lanes.hpp"
#include "kelvanto/voiceid/scoring.hpp"

namespace kelvanto::app::pipeline {
namespace {

using Clock = std::chrono::steady_clock;
using Segments = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
using Labels = std::vector<std::optional<std::string>>;

constexpr std::string_view kTarget = "kelvanto_lib::commands";
constexpr float kMergeThreshold = 0.6F;
constexpr float kOwnerDedupThreshold = 0.6F;
constexpr float kRemoteDedupThreshold = 0.6F;
constexpr float kOwnerVoiceThreshold = 0.35F;
// The level must be strictly above this for a lane to count as carrying sound.
constexpr float kSilentRms = 0.001F;
// Half the 3000 ms that consolidation asks for. Here it also applies to single microphone spans,
// which are much shorter than a cluster's whole speech.
constexpr std::uint64_t kFingerprintSpeechMs = 1500;
// Window of 65536 samples, so measuring a lane's level does not pull the whole lane into memory at
// once.
constexpr std::uint64_t kReadSamples = 1 << 16;

using Lane = std::shared_ptr<const base::SampleSource>;

// labels runs parallel to the context's segments. turns and lane belong together: the turn times
// and voices are those of this lane.
struct Analysis {
  Labels labels;
  std::vector<voiceid::SpeakerTurn> turns;
  Lane lane;
};

// state and step are references, so the context must not outlive the diarize_note call that builds
// it. A null embedder is allowed: consolidation then returns its turns unchanged and two-lane
// labelling relies on correlation alone.
struct StepContext {
  const AppState& state;
  diarize::DiarizeModelPaths paths;
  diarize::DiarizeConfig config;
  const EnrichmentStepCallback& step;
  diarize::DiarizeProgress progress;
  std::shared_ptr<const voiceid::SpeakerEmbedder> embedder;
  Segments segments;
};

// Compares the root mean square of the lane with kSilentRms. The empty case returns first, since
// the mean would divide by zero.
bool carries_sound(const base::SampleSource& lane) {
  if (lane.size() == 0) return false;
  // Summed in double because a long lane adds up many millions of tiny squares, which a float
  // total would start to lose.
  double sum = 0;
  for (std::uint64_t at = 0; at < lane.size(); at += kReadSamples)
    for (const float sample : lane.slice(at, at + kReadSamples)) sum += static_cast<double>(sample) * sample;
  return std::sqrt(sum / static_cast<double>(lane.size())) > kSilentRms;
}

// Both turn types hold the same times and number; the number is called speaker on the diarizer's
// side and cluster on the voice side.
std::vector<voiceid::SpeakerTurn> to_voice_turns(std::span<const diarize::SpeakerTurn> turns) {
  std::vector<voiceid::SpeakerTurn> out;
  for (const auto& turn : turns) out.push_back({turn.start_ms, turn.end_ms, turn.speaker});
  return out;
}

std::vector<diarize::SpeakerTurn> to_diarize_turns(std::span<const voiceid::SpeakerTurn> turns) {
  std::vector<diarize::SpeakerTurn> out;
  for (const auto& turn : turns) out.push_back({turn.start_ms, turn.end_ms, turn.cluster});
  return out;
}

std::optional<std::vector<voiceid::SpeakerTurn>> run_diarizer(
    StepContext& context, const std::shared_ptr<diarize::ResidentDiarizer>& diarizer, const Lane& lane) {
  // An absent diarizer is handled like a failed run, so callers have one kind of failure to deal
  // with.
  if (!diarizer) {
    base::log::warn(kTarget, "diarize: inference failed: {}", "resident diarizer not running");
    return std::nullopt;
  }
  auto turns = diarizer->run(context.paths, context.config, lane, context.progress);
  if (!turns) {
    base::log::warn(kTarget, "diarize: inference failed: {}", turns.error().message());
    return std::nullopt;
  }
  return to_voice_turns(*turns);
}

std::optional<Analysis> diarize_lane(StepContext& context,
                                     const std::shared_ptr<diarize::ResidentDiarizer>& diarizer, Lane lane) {
  auto turns = run_diarizer(context, diarizer, lane);
  if (!turns) return std::nullopt;
  context.step("consolidating");
  // A null owner lane turns off the owner drop: on a single lane the owner is one of the speakers
  // to be labelled.
  auto consolidated = consolidate_speakers(context.state, context.embedder.get(), std::move(*turns), *lane,
                                           nullptr, kMergeThreshold, kOwnerDedupThreshold);
  // Braced initialisers are evaluated left to right, so the labels are worked out before
  // consolidated is moved from.
  Analysis analysis{label_by_overlap(consolidated, context.segments), std::move(consolidated),
                    std::move(lane)};
  return analysis;
}

// The owner's voice from the gallery: the mean of the first owner voice's exemplars, calibrated.
std::optional<std::vector<float>> owner_voiceprint(const AppState& state) {
  const auto voices = gallery_voices(state);
  const auto owner = std::ranges::find_if(voices, &voiceid::GalleryVoice::is_self);
  if (owner == voices.end() || owner->exemplars.empty()) return std::nullopt;
  const std::size_t dim = owner->exemplars.front().size();
  // Exemplars of different lengths cannot be averaged, so one odd length means there is no owner
  // voiceprint.
  if (dim == 0 || std::ranges::any_of(owner->exemplars, [&](const auto& e) { return e.size() != dim; }))
    return std::nullopt;
  std::vector<float> mean(dim, 0.0F);
  for (const auto& exemplar : owner->exemplars)
    for (std::size_t i = 0; i < dim; ++i) mean[i] += exemplar[i];
  for (float& value : mean) value /= static_cast<float>(owner->exemplars.size());
  return calibrate_vector(state.cohort.get(), mean);
}

// Each fingerprint of the profiles, calibrated, by its cluster (span) index.
std::map<std::uint32_t, std::vector<float>> calibrated(const AppState& state,
                                                       std::span<const voiceid::SpeakerProfile> profiles) {
  std::map<std::uint32_t, std::vector<float>> out;
  for (const auto& profile : profiles)
    out[profile.cluster] = calibrate_vector(state.cohort.get(), profile.fingerprint);
  return out;
}

// Speakers on the microphone lane besides the owner: non-echo spans that sound like no remote
// speaker and unlike the owner's enrolled voice, clustered among themselves.
Labels two_lane_labels(StepContext& context, const base::SampleSource& mic, const base::SampleSource& system,
                       std::span<const voiceid::SpeakerTurn> remote) {
  const diarize::SpeechSpanConfig spans_config{};
  const auto remote_turns = to_diarize_turns(remote);
  // Fallback that needs no voiceprints: it compares the two lanes' signals directly. It is used
  // when there is no embedder or the remote speakers cannot be profiled.
  auto by_correlation = [&] {
    return diarize::label_segments_by_owner_lane(mic, system, remote_turns, context.segments, spans_config);
  };
  if (!context.embedder) return by_correlation();
  const voiceid::ProfileOptions options{kFingerprintSpeechMs, 0.5F, 1};
  auto remote_profiles = voiceid::build_speaker_profiles(remote, system, *context.embedder, options);
  if (!remote_profiles) {
    base::log::warn(kTarget, "remote-dedup: remote profiling failed: {}; NCC-only labelling",
                    remote_profiles.error().message());
    return by_correlation();
  }
  std::vector<diarize::ClusterProfile> remote_fingerprints;
  // The temporary map lives for the whole loop, so its vectors can be moved out instead of copied.
  for (auto& [cluster, vector] : calibrated(context.state, *remote_profiles))
    remote_fingerprints.push_back({cluster, std::move(vector)});
  // This voiceprint comes from the enrolled gallery, unlike the one in consolidation, which is
  // taken from the lane itself, since the question here is who on the lane is not the owner.
  const auto owner = owner_voiceprint(context.state);

  // Echo goes first, so that remote speech picked up by the microphone is not profiled as a local
  // voice.
  const auto spans = diarize::drop_echo_spans(diarize::detect_speech_spans(mic, spans_config), mic, system);
  // Each span counts as the owner's until a fingerprint says otherwise, so spans too short to
  // profile stay with the owner.
  std::vector<bool> owner_span(spans.size(), true);
  std::vector<std::optional<std::uint32_t>> cluster_of(spans.size());
  std::vector<voiceid::SpeakerTurn> groups;
  // Each span becomes its own cluster numbered by its position, which lets a profile be traced
  // back to its span.
  for (std::size_t i = 0; i < spans.size(); ++i)
    groups.push_back({spans[i].first, spans[i].second, static_cast<std::uint32_t>(i)});
  auto span_profiles = voiceid::build_speaker_profiles(groups, mic, *context.embedder, options);
  if (!span_profiles) {
    base::log::warn(kTarget, "remote-dedup: owner-span profiling failed: {}; keeping owner spans",
                    span_profiles.error().message());
  } else {
    auto fingerprints = calibrated(context.state, *span_profiles);
    // Parallel to spans; a slot stays empty when its span got no profile.
    std::vector<diarize::OptionalEmbedding> items(spans.size());
    for (auto& [index, vector] : fingerprints)
      if (index < items.size()) items[index] = std::move(vector);
    const auto remote_flags =
        diarize::flag_clusters_matching_profiles(items, remote_fingerprints, kRemoteDedupThreshold);
    const auto unlike_flags = diarize::flag_clusters_unlike_profile(items, owner, kOwnerVoiceThreshold);
    std::vector<diarize::Embedding> extra;
    std::vector<std::size_t> extra_span;
    for (std::size_t i = 0; i < spans.size(); ++i) {
      // A match with a remote speaker is tested first and wins. Such a span is taken from the
      // owner and gets no cluster either, so it adds no turn; only the system lane's turns stand
      // for that speaker.
      if (remote_flags[i]) {
        owner_span[i] = false;
      } else if (unlike_flags[i] && items[i]) {
        // extra and extra_span grow together, so label k from the clustering belongs to span
        // extra_span[k].
        extra.push_back(*items[i]);
        extra_span.push_back(i);
      }
    }
    if (!extra.empty()) {
      // The cut-off is a distance of 1 - 0.6 = 0.4. Complete linkage judges two groups by their
      // farthest pair, so with A-B and B-C at 0.3 but A-C at 0.5 the three do not become one
      // speaker.
      const auto labels = diarize::agglomerative_cluster(
          diarize::AgglomerativeClusterer(diarize::DistanceThreshold{1.0F - 0.6F},
                                          diarize::Linkage::Complete),
          extra);
      // Stays empty when there are no remote turns, which differs from a highest remote number of
      // 0: only the latter shifts the local labels.
      std::optional<std::uint32_t> top_remote;
      for (const auto& turn : remote) top_remote = std::max(top_remote.value_or(0), turn.cluster);
      for (std::size_t k = 0; k < extra_span.size(); ++k) {
        std::uint32_t index = labels[k];
        if (top_remote) {
          // Local speakers are numbered after the remote ones: with remote clusters 0 to 2, local
          // label 0 becomes 0 + 2 + 1 = 3. The sum is 64-bit so that it cannot wrap before it is
          // capped.
          const std::uint64_t shifted = std::uint64_t{labels[k]} + *top_remote + 1;
          index = static_cast<std::uint32_t>(std::min<std::uint64_t>(shifted, UINT32_MAX));
        }
        cluster_of[extra_span[k]] = index;
        owner_span[extra_span[k]] = false;
      }
    }
  }
  std::vector<diarize::Span> owner_spans;
  // Remote turns and the extra microphone speakers share one number range from here on, while the
  // owner's spans stay in a separate list for the merge.
  std::vector<diarize::SpeakerTurn> speakers = remote_turns;
  for (std::size_t i = 0; i < spans.size(); ++i) {
    if (owner_span[i]) owner_spans.push_back(spans[i]);
    if (cluster_of[i]) speakers.push_back({spans[i].first, spans[i].second, *cluster_of[i]});
  }
  return diarize::label_segments_by_turns(diarize::merge_turn_lists(owner_spans, speakers), context.segments);
}

std::optional<Analysis> diarize_two_lanes(StepContext& context,
                                          const std::shared_ptr<diarize::ResidentDiarizer>& diarizer,
                                          const Lane& mic, Lane system) {
  // Only the system lane goes through the diarizer. The microphone lane serves as owner lane
  // below, so a system cluster that matches its voice is dropped as the owner heard twice.
  auto turns = run_diarizer(context, diarizer, system);
  if (!turns) return std::nullopt;
  context.step("consolidating");
  auto remote = consolidate_speakers(context.state, context.embedder.get(), std::move(*turns), *system,
                                     mic.get(), kMergeThreshold, kOwnerDedupThreshold);
  context.step("deduping");
  // Must come before the return, which moves remote and system away.
  Labels labels = two_lane_labels(context, *mic, *system, remote);
  return Analysis{std::move(labels), std::move(remote), std::move(system)};
}

}  // namespace

// Centres a vector on the cohort mean so that fingerprints can be compared by what sets them
// apart. Without a cohort, on a length mismatch, or when next to nothing is left after centring,
// it returns a plain copy; an empty vector stays empty. Vectors that are compared with each other
// should all pass through here with the same cohort.
std::vector<float> calibrate_vector(const voiceid::Cohort* cohort, std::span<const float> vector) {
  if (vector.empty()) return {};
  if (cohort != nullptr && cohort->mean.size() == vector.size()) {
    if (auto centred = voiceid::try_centered_unit(vector, cohort->mean);
        centred && voiceid::norm(*centred) > voiceid::kNormEpsilon)
      return std::move(*centred);
  }
  return {vector.begin(), vector.end()};
}

// Gives each segment the speaker with the most total overlap. The result has exactly one entry per
// segment, in order, because the caller pairs them by index.
std::vector<std::optional<std::string>> label_by_overlap(
    std::span<const voiceid::SpeakerTurn> turns,
    std::span<const std::pair<std::uint64_t, std::uint64_t>> segments) {
  Labels labels;
  for (const auto& [start, end] : segments) {
    // A zero-length or reversed segment still gets an empty entry, or the later labels would shift
    // by one.
    if (end <= start) {
      labels.emplace_back();
      continue;
    }
    // Overlap is added up over all turns of a cluster. For a segment 1000-4000, cluster 0 at
    // 500-2000 gives 1000 and cluster 1 at 2000-3500 gives 1500, so the label is "Speaker 2".
    std::map<std::uint32_t, std::uint64_t> overlap;
    for (const auto& turn : turns) {
      const std::uint64_t lo = std::max(start, turn.start_ms);
      const std::uint64_t hi = std::min(end, turn.end_ms);
      if (hi > lo) overlap[turn.cluster] += hi - lo;
    }
    std::optional<std::pair<std::uint32_t, std::uint64_t>> best;
    // The map runs in ascending order and only a larger total replaces the best, so a tie goes to
    // the lower cluster number.
    for (const auto& [speaker, total] : overlap)
      if (!best || total > best->second) best = {speaker, total};
    if (!best) {
      labels.emplace_back();
    } else {
      // Names count from 1 while clusters count from 0; the addition is 64-bit so that the highest
      // number does not wrap to 0.
      labels.emplace_back(
          fmt::format("Speaker {}", std::min<std::uint64_t>(std::uint64_t{best->first} + 1, UINT32_MAX)));
    }
  }
  return labels;
}

// An unopened gallery and a failed load both give an empty list, which callers treat as nobody
// enrolled. The mutex is held only for the load, so scoring runs without blocking the gallery.
std::vector<voiceid::GalleryVoice> gallery_voices(const AppState& state) {
  std::lock_guard lock(state.gallery_writer->mutex);
  if (!state.gallery_writer->value) return {};
  auto voices = voiceid::Gallery::load_all(state.gallery_writer->value->connection());
  return voices ? std::move(*voices) : std::vector<voiceid::GalleryVoice>{};
}

std::optional<DiarizationOutcome> diarize_note(
    const shell::AppHandle& app, std::shared_ptr<diarize::ResidentDiarizer> diarizer,
    const std::filesystem::path& models_dir, const std::filesystem::path& recording,
    const transcriber::TranscriptHeader& header, float cluster_threshold, TranscriptWorkingCopy& copy,
    const EnrichmentStepCallback& step, EnrichmentPercentCallback percent) {
  // The handle is kept in a local because state, and through it the context, refers to the object
  // it holds.
  const auto shared_state = app.state<AppState>();
  const AppState& state = *shared_state;
  const auto segmentation = diarize::resolve_model_path(models_dir, diarize::segmentation_model_spec());
  const auto embedding = diarize::resolve_model_path(models_dir, diarize::embedding_model_spec());
  if (!segmentation || !embedding) {
    base::log::info(kTarget, "diarization on but models not downloaded; transcript without speaker labels");
    return std::nullopt;
  }
  StepContext context{
      state,
      {*segmentation, *embedding},
      diarize::standard_diarize_config(cluster_threshold),
      step,
      [percent = std::move(percent)](std::uint32_t done, std::uint32_t total) { percent(done, total); },
      nullptr,
      {}};
  step("loading_models");
  const auto decode_started = Clock::now();
  // The lanes are decoded once to scratch files beside the recording and read a window at a
  // time from there: an hour's lane as floats is 220 MiB.
  auto opened = transcriber::open_recording_lanes(recording);
  if (!opened) {
    base::log::warn(kTarget, "diarize: could not read audio {}: {}", recording.string(),
                    opened.error().message());
    return std::nullopt;
  }
  std::vector<Lane> lanes = std::move(opened->lanes);
  base::log::info(kTarget, "diarize: wav decode/resample took {}",
                  duration_text(Clock::now() - decode_started));
  step("analysing");
  const auto analysis_started = Clock::now();
  // Times are copied in document order, which makes label i belong to segment i at the end.
  for (const auto& segment : copy.document.segments)
    context.segments.emplace_back(segment.start_ms, segment.end_ms);

  // Lane 0 is the microphone and lane 1 the system audio; further lanes do not affect the plan. A
  // single-lane recording is analysed without a silence check, while a silent lane of a pair is
  // left out.
  enum class Plan { one, mic, system, both } plan = Plan::one;
  if (lanes.size() >= 2) {
    const bool mic = carries_sound(*lanes[0]);
    const bool system = carries_sound(*lanes[1]);
    if (mic && system) {
      plan = Plan::both;
    } else if (mic) {
      base::log::info(kTarget, "diarize: system lane silent — single-channel diarize on mic lane");
      plan = Plan::mic;
    } else if (system) {
      base::log::info(kTarget, "diarize: mic lane silent — single-channel diarize on system lane");
      plan = Plan::system;
    } else {
      base::log::info(kTarget, "diarize: both capture lanes silent; leaving transcript unlabelled");
      return std::nullopt;
    }
  }
  // One caching embedder serves consolidation, labelling and the returned outcome. If no extractor
  // is available it stays null and the steps take their fallbacks.
  if (auto extractor = resident_embedding_extractor(state, *embedding))
    context.embedder = std::make_shared<voiceid::CachingEmbedder>(std::move(extractor));

  std::optional<Analysis> analysis;
  switch (plan) {
    case Plan::one:
    case Plan::mic:
      analysis = diarize_lane(context, diarizer, lanes[0]);
      break;
    case Plan::system:
      analysis = diarize_lane(context, diarizer, lanes[1]);
      break;
    case Plan::both:
      analysis = diarize_two_lanes(context, diarizer, lanes[0], lanes[1]);
      break;
  }
  if (!analysis) return std::nullopt;
  // A failed read shows up as a flag on the lane, not as an error from the analysis, so it has to
  // be checked before results built on incomplete audio reach the transcript.
  if (std::ranges::any_of(lanes, [](const Lane& lane) { return lane->failed(); })) {
    base::log::warn(kTarget, "diarize: could not read audio {}: {}", recording.string(),
                    "reading its decoded lanes failed");
    return std::nullopt;
  }
  base::log::info(kTarget, "diarize: inference (segmentation + embedding + clustering) took {}",
                  duration_text(Clock::now() - analysis_started));
  // Labels count as well as turns: with two lanes the system side may have no turns left while the
  // microphone spans still produced labels.
  const bool any_label =
      std::ranges::any_of(analysis->labels, [](const auto& label) { return label.has_value(); });
  if (analysis->turns.empty() && !any_label) {
    base::log::info(kTarget, "diarize: no speaker spans returned; leaving transcript unlabelled");
    return std::nullopt;
  }
  auto& segments = copy.document.segments;
  std::size_t tagged = 0;
  // Empty labels are written too, which clears a speaker that the segment carried before.
  for (std::size_t i = 0; i < std::min(segments.size(), analysis->labels.size()); ++i) {
    segments[i].speaker = analysis->labels[i];
    if (analysis->labels[i]) ++tagged;
  }
  // The markdown is rendered again only when some segment got a speaker. With turns but no labels
  // the text stays as it was, and the turns are still returned.
  if (tagged != 0) {
    copy.markdown = transcriber::render_transcript_markdown(header, segments);
    base::log::info(kTarget, "diarization tagged {}/{} segments with speakers", tagged, segments.size());
  }
  // The lane goes back with the turns because their times refer to it, and the embedder goes along
  // with what it has already computed.
  return DiarizationOutcome{std::move(analysis->turns), std::move(analysis->lane), context.embedder};
}

}  // namespace kelvanto::app::pipeline
