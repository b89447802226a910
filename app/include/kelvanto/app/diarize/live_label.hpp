#pragma once

// The live window pass: one window of a running recording diarized, its speakers followed
// across windows under stable numbers, and those numbers named from the voice gallery.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "kelvanto/diarize/live_segment.hpp"
#include "kelvanto/diarize/onnx_diarizer.hpp"
#include "kelvanto/shell/shell.hpp"
#include "kelvanto/voiceid/cohort.hpp"
#include "kelvanto/voiceid/gallery_records.hpp"
#include "kelvanto/voiceid/matcher.hpp"

namespace kelvanto::app {

inline constexpr std::string_view kLiveDiarizeTarget = "kelvanto_lib::live_diarize";

struct TrackedSpeaker {
  std::vector<float> centroid;
  std::uint64_t count = 0;
};

// A tracked speaker's place in `tracked` is its speaker number for the whole recording.
struct LiveTrackerState {
  std::vector<TrackedSpeaker> tracked;
  std::vector<diarize::LiveBand> history;  // unmerged, window after window
  std::uint64_t min_new_speaker_speech_ms = 2000;
  float match_threshold = 0.5f;
};

struct LivePiece {
  std::vector<float> centroid;
  std::uint64_t speech_ms = 0;
};

inline constexpr std::size_t kMaxLivePieces = 48;

struct LivePin {
  std::optional<std::int64_t> person_id;  // absent for a name the user typed
  std::string name;
};

struct LiveAutoLabel {
  std::string name;
  std::int64_t person_id = 0;
};

struct LiveSpeakerState {
  std::optional<std::int64_t> candidate;
  std::uint32_t candidate_streak = 0;
  std::optional<LivePin> pin;
  std::vector<float> embedding_sum;
  std::uint32_t embedding_count = 0;
  std::vector<LivePiece> pieces;  // oldest first, at most kMaxLivePieces
  std::optional<LiveAutoLabel> auto_label;
  std::uint64_t total_speech_ms = 0;
};

struct LiveLabelState {
  std::set<std::int64_t> forgotten;
  std::map<std::uint32_t, LiveSpeakerState> speakers;
};

struct WindowPassResult {
  std::vector<diarize::LiveBand> window_bands;
  std::vector<diarize::LiveBand> merged;
  std::uint64_t speaker_count = 0;
  bool label_committed = false;
};

// Diarizes the window and hands its speakers to `track_window_speakers`. None when the engine
// fails (logged) or the window holds no speaker; the states are then left as they were.
std::optional<WindowPassResult> live_diarize_window_pass(
    const diarize::OnnxDiarizer& engine, std::span<const float> samples, std::uint64_t window_offset_ms,
    LiveTrackerState& tracker, const voiceid::Cohort* cohort, LiveLabelState& labels,
    std::span<const voiceid::GalleryVoice> voices, const voiceid::MatchConfig& config);

// Assigns the window's speakers to tracked speakers, extends the band history, gathers voice
// statistics and names speakers the matcher recognised in two passes in a row.
std::optional<WindowPassResult> track_window_speakers(const std::vector<diarize::WindowSpeaker>& speakers,
                                                      LiveTrackerState& tracker,
                                                      const voiceid::Cohort* cohort, LiveLabelState& labels,
                                                      std::span<const voiceid::GalleryVoice> voices,
                                                      const voiceid::MatchConfig& config);

enum class Consistency { consistent, inconsistent, undecided };

// Whether a speaker's recent window centroids agree with each other well enough to be one voice.
Consistency live_speaker_consistency(std::span<const LivePiece> pieces, const voiceid::Cohort* cohort);

// (x − mean) at unit length; none when the lengths differ or (x − mean) is too short to scale.
std::optional<std::vector<float>> centred_unit(std::span<const float> x, std::span<const float> mean);

// Sends "transcription:speakers" for the merged bands, named by pin first, then by gallery.
void emit_live_speakers(const shell::AppHandle& app, const std::string& draft_id,
                        const std::vector<diarize::LiveBand>& merged, std::uint64_t speaker_count,
                        const LiveLabelState& labels);

}  // namespace kelvanto::app
