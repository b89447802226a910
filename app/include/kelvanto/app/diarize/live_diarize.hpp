#pragma once

// The thread "kelvanto-live-diarize": provisional speaker bands while a recording runs, and the
// user's live speaker corrections kept for the finished note.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvanto/app/diarize/live_label.hpp"
#include "kelvanto/app/recording/live_workers.hpp"
#include "kelvanto/diarize/backends.hpp"
#include "kelvanto/diarize/config.hpp"
#include "kelvanto/voiceid/corrections.hpp"

namespace kelvanto::app {

inline constexpr std::uint64_t kLiveWindowSamples = 128'000;
inline constexpr float kLiveClusterThreshold = 0.55f;

// Everything the worker is started with; it owns all of it.
struct LiveDiarizeContext {
  LiveAudioInput feed;
  base::Receiver<LiveSpeakerMessage> messages;
  diarize::DiarizeModelPaths models;
  std::vector<voiceid::GalleryVoice> voices;  // as read when the recording started
  std::string draft_id;
  std::filesystem::path draft_folder;  // the recording folder; corrections.json goes there
  diarize::DiarizeConfig config;
  voiceid::MatchConfig matcher;
  shell::AppHandle app;
  StopFlag stop;
  std::shared_ptr<const voiceid::Cohort> cohort;
  diarize::DiarizeBackends backends = diarize::real_diarize_backends();
};

// Returns when the recording is over; faults are logged, never thrown.
void live_diarize_worker(LiveDiarizeContext context);

// KELVANTO_LIVE_DIARIZE_WINDOW_SECS (trimmed, a finite float of at least 2) in samples, else 8 s.
std::uint64_t live_window_samples_from_env();
// `seconds` × 16000 with the fraction dropped; too large saturates.
std::uint64_t live_window_samples(float seconds);

// The sample a correction may enrol: the speaker's recent window centroids that agree, newest
// first, up to 20 s of speech. None without a gallery voice, consent or a consistent speaker.
std::optional<voiceid::EnrollSample> live_speaker_enroll_sample(const LiveLabelState& labels,
                                                                std::uint32_t live_speaker,
                                                                bool person_id_present, bool consent_enroll,
                                                                const voiceid::Cohort* cohort);

// Replaces the speaker's record in the folder's corrections file; a failure is logged, and a file
// that does not parse is left as it is.
void persist_live_correction(const std::filesystem::path& draft_folder, std::uint32_t live_speaker,
                             std::optional<std::int64_t> person_id, const std::string& name,
                             const std::optional<std::vector<float>>& centroid,
                             const std::optional<std::vector<diarize::LiveBand>>& merged,
                             std::optional<voiceid::EnrollSample> enroll_sample);

}  // namespace kelvanto::app
