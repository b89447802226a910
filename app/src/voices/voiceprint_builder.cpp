/*
 * Turns a recording into voiceprints, paired with the audio they came from. build_voiceprint
 * resolves both models and fetches the resident extractor first, so a missing one ends the build
 * with a message before any audio is read. It then cuts the samples with pieces_of and embeds the
 * pieces in order. An extractor error ends the whole build, while a piece with an empty voiceprint
 * is left out; if nothing remains, that is an error too.
 */
#include "voiceprint_builder.hpp"

#include "kelvanto/app/pipeline/resident_extractor.hpp"
#include "kelvanto/app/pipeline/wav_clip.hpp"
#include "kelvanto/diarize/model_files.hpp"

namespace kelvanto::app::voices {
namespace {

constexpr std::size_t kPieceSamples = 320'000;     // 20 s
constexpr std::size_t kShortTailSamples = 48'000;  // 3 s

struct Piece {
  std::size_t begin = 0;
  std::size_t end = 0;
};

std::vector<Piece> pieces_of(std::size_t count) {
  std::vector<Piece> pieces;
  for (std::size_t begin = 0; begin < count; begin += kPieceSamples)
    pieces.push_back({begin, std::min(count, begin + kPieceSamples)});
  // A recording of 680,000 samples is cut at 320,000 and 640,000; the last 40,000 are under the
  // short-tail limit, so the second piece grows to 320,000–680,000. A lone short piece stays,
  // having nothing to join.
  if (pieces.size() >= 2 && pieces.back().end - pieces.back().begin < kShortTailSamples) {
    pieces[pieces.size() - 2].end = pieces.back().end;
    pieces.pop_back();
  }
  return pieces;
}

}  // namespace

std::expected<std::vector<VoiceprintExemplar>, std::string> build_voiceprint(const AppState& state,
                                                                             std::span<const float> samples) {
  constexpr std::string_view kDownloadFirst =
      "Download the speaker-identification model first (Settings → Speaker identification), then enroll a "
      "voice.";
  const std::filesystem::path models =
      state.diarize_models_dir ? *state.diarize_models_dir : std::filesystem::path{};
  const auto segmentation = diarize::resolve_model_path(models, diarize::segmentation_model_spec());
  const auto embedding = diarize::resolve_model_path(models, diarize::embedding_model_spec());
  if (!segmentation || !embedding) return std::unexpected(std::string(kDownloadFirst));
  const auto extractor = pipeline::resident_embedding_extractor(state, *embedding);
  if (!extractor) return std::unexpected(std::string("voice fingerprint engine unavailable"));

  std::vector<VoiceprintExemplar> exemplars;
  for (const auto& piece : pieces_of(samples.size())) {
    auto voiceprint = extractor->embed(samples.subspan(piece.begin, piece.end - piece.begin));
    if (!voiceprint) return std::unexpected(voiceprint.error().message());
    if (voiceprint->empty()) continue;
    const auto start_ms = static_cast<std::int64_t>(piece.begin / 16);
    const auto end_ms = static_cast<std::int64_t>(piece.end / 16);
    VoiceprintExemplar exemplar{std::move(*voiceprint), end_ms - start_ms, std::nullopt};
    // A clip that can't be encoded doesn't cost the voiceprint. The duration counts the whole
    // piece, but the clip's end is capped at kMaxClipMs after its start.
    if (auto wav = pipeline::encode_wav_clip(samples, start_ms, end_ms)) {
      exemplar.clip = voiceid::SampleClip{std::move(*wav), "wav", start_ms,
                                          std::min(end_ms, start_ms + pipeline::kMaxClipMs)};
    }
    exemplars.push_back(std::move(exemplar));
  }
  if (exemplars.empty())
    return std::unexpected(std::string("couldn't build a voiceprint from that recording"));
  return exemplars;
}

}  // namespace kelvanto::app::voices
