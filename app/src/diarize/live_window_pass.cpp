// One window of a running recording through the live engine, and the bands it shows.
#include <exception>

#include "kelvanto/app/diarize/live_label.hpp"
#include "kelvanto/app/diarize/transcription_speakers.hpp"
#include "kelvanto/base/log.hpp"

namespace kelvanto::app {
namespace {

// What one window yields: the turns say who speaks when, the embeddings carry the voices. Both are
// empty when no segment could be embedded.
struct WindowDiarization {
  diarize::DiarizationResult turns;
  std::vector<diarize::SpeakerEmbedding> embeddings;
};

// A fault inside the engine (memory running out, say) fails the window like any engine error.
std::expected<WindowDiarization, diarize::DiarizeError> diarize_window(const diarize::OnnxDiarizer& engine,
                                                                       std::span<const float> samples) try {
  // The two engine steps report errors as values, which are passed on unchanged; exceptions are
  // turned into the same error type by the handler at the end.
  auto segmentation = engine.segment(samples, {});
  if (!segmentation) return std::unexpected(segmentation.error());
  const auto masked = diarize::mask_overlapped_frames(segmentation->windows);
  auto segments = engine.embed_segments(samples, segmentation->windows, masked, {});
  if (!segments) return std::unexpected(segments.error());
  WindowDiarization out;
  // Without embeddings there is nothing to tell voices apart by, so the turns stay empty and the
  // window still counts as a success.
  if (!segments->embeddings.empty())
    out.turns = engine.reconstruct_turns(samples.size(), segmentation->windows, *segments);
  // Moved only now, because reconstruct_turns reads the segments including their embeddings.
  out.embeddings = std::move(segments->embeddings);
  return out;
} catch (const std::exception& fault) {
  return std::unexpected(diarize::DiarizeError::diarize(fault.what()));
}

}  // namespace

// Runs the engine on the samples, turns its output into window speakers and hands them to
// track_window_speakers. An empty result means a failed engine pass or a window without speakers;
// in both cases the tracker and the labels are unchanged.
std::optional<WindowPassResult> live_diarize_window_pass(
    const diarize::OnnxDiarizer& engine, std::span<const float> samples, std::uint64_t window_offset_ms,
    LiveTrackerState& tracker, const voiceid::Cohort* cohort, LiveLabelState& labels,
    std::span<const voiceid::GalleryVoice> voices, const voiceid::MatchConfig& config) {
  const auto window = diarize_window(engine, samples);
  if (!window) {
    base::log::warn(kLiveDiarizeTarget, "live diarize: window pass failed: {}", window.error().message());
    return std::nullopt;
  }
  // The offset goes in here because the spans are later compared with bands from other windows,
  // which needs one common time axis.
  const auto speakers = diarize::window_speakers(window->turns, window->embeddings, window_offset_ms);
  for (std::size_t i = 0; i < speakers.size(); ++i) {
    // Only logged: the speaker is still tracked, and with an empty centroid it falls to the last
    // tracked speaker in assign.
    if (speakers[i].pooled == 0) {
      base::log::debug(
          kLiveDiarizeTarget,
          "live diarize: speaker {} has {} span(s) but no pooled embedding \u2014 emitting empty "
          "centroid, band is not name-matchable",
          i, speakers[i].spans.size());
    }
  }
  return track_window_speakers(speakers, tracker, cohort, labels, voices, config);
}

// Joins the merged bands with the names known for their numbers and sends them marked as
// provisional. Sending is best effort; its result is dropped.
void emit_live_speakers(const shell::AppHandle& app, const std::string& draft_id,
                        const std::vector<diarize::LiveBand>& merged, std::uint64_t speaker_count,
                        const LiveLabelState& labels) {
  std::vector<SpeakerBand> bands;
  bands.reserve(merged.size());
  for (const auto& band : merged) {
    std::optional<std::string> name;
    // Looked up with find because a band's speaker may have no label entry; the band then goes out
    // without a name.
    if (const auto found = labels.speakers.find(band.speaker); found != labels.speakers.end()) {
      // A pin takes precedence over an automatic label, whatever the latter says.
      if (found->second.pin) {
        name = found->second.pin->name;
      } else if (found->second.auto_label) {
        name = found->second.auto_label->name;
      }
    }
    bands.push_back(
        {band.start_ms, band.end_ms, band.speaker, diarize::band_label(band.speaker), std::move(name)});
  }
  (void)emit_transcription_speakers(app, draft_id, bands, speaker_count, true);
}

}  // namespace kelvanto::app
