#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "kelvanto/voiceid/blocked_rows.hpp"
#include "kelvanto/voiceid/gallery_records.hpp"
#include "kelvanto/voiceid/participant.hpp"
#include "kelvanto/voiceid/profiling.hpp"

namespace kelvanto::voiceid {

struct Cohort;

struct ClusterInput {
  std::string label;
  Voiceprint embedding;
};

struct MatchConfig {
  std::size_t top_k = 3;  // below 1 counts as 1
  float tau_abs = 0.0F;
  float tau_margin = 0.0F;
  bool auto_attribution = false;
};

struct MatchOutcome {
  enum class Kind { Confident, Suggested, Unmatched };
  Kind kind = Kind::Unmatched;
  std::int64_t speaker_id = 0;
  std::string display_name;
  float similarity = 0.0F;
  float margin = 0.0F;  // for Suggested
  friend bool operator==(const MatchOutcome&, const MatchOutcome&) = default;
};

struct ClusterMatch {
  std::string label;
  MatchOutcome outcome;
  friend bool operator==(const ClusterMatch&, const ClusterMatch&) = default;
};

// The gallery's exemplars prepared once (centred on the cohort when there is one) for scoring
// many fingerprints: scores equal speaker_score's bit for bit. Valid while `voices` lives and
// the gallery does not change.
class PreparedGallery {
 public:
  PreparedGallery(std::span<const GalleryVoice> voices, const Cohort* cohort);
  // speaker_score of the query against each voice, in voice order.
  std::vector<std::optional<float>> scores(std::span<const float> query, std::size_t top_k) const;
  std::span<const GalleryVoice> voices() const { return voices_; }

 private:
  std::span<const GalleryVoice> voices_;
  const Cohort* cohort_;
  std::size_t dim_ = 0;
  BlockedRows rows_;
  std::vector<std::size_t> owner_;  // voice index of each row
};

std::vector<ClusterMatch> match_clusters(std::span<const ClusterInput> clusters,
                                         std::span<const GalleryVoice> voices, const MatchConfig& config,
                                         const Cohort* cohort);
std::vector<ClusterMatch> match_clusters(std::span<const ClusterInput> clusters,
                                         const PreparedGallery& gallery, const MatchConfig& config);

// Re-identification of a note's stored participants.
std::vector<Participant> identify_clusters(std::span<const Participant> participants,
                                           std::span<const GalleryVoice> voices, const MatchConfig& config,
                                           const Cohort* cohort, float overlap_floor);

// Fingerprints centred on the cohort (copies without one), weighted by speech, for the overlap test.
std::vector<bool> participant_overlap_suspects(std::span<const Participant> participants,
                                               const Cohort* cohort, float floor);

void resolve_match_conflicts(std::vector<Participant>& participants, std::span<const GalleryVoice> voices,
                             const std::set<std::int64_t>& expected_voice_ids, const MatchConfig& config,
                             const Cohort* cohort);

void build_participants(std::vector<Participant>& participants,
                        std::span<const CalendarCandidate> candidates);

void carry_over_user_named_participants(std::vector<Participant>& fresh,
                                        std::span<const Participant> previous);

// (cluster, voice id) for each profile whose best voice scores above the threshold.
std::vector<std::pair<std::uint32_t, std::int64_t>> gallery_hits(std::span<const SpeakerProfile> profiles,
                                                                 std::span<const GalleryVoice> voices,
                                                                 std::size_t top_k, const Cohort* cohort,
                                                                 float threshold);

}  // namespace kelvanto::voiceid
