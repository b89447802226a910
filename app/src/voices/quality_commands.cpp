// Which enrolled voices have weak voiceprints, and why. Reads only.
#include <sqlite3.h>

#include <algorithm>
#include <functional>

#include "../people/people_access.hpp"
#include "../people/people_families.hpp"
#include "kelvanto/voiceid/cohort.hpp"
#include "kelvanto/voiceid/scoring.hpp"
#include "voice_json.hpp"

namespace kelvanto::app::voices {
namespace {

using Json = nlohmann::ordered_json;

// Samples of at least this length count as exemplars: 3000 ms qualifies, 2999 ms is thin.
constexpr std::uint64_t kExemplarMs = 3000;
constexpr std::uint64_t kMinExemplars = 3;
// Compared with the mean similarity over pairs of exemplars; a value of exactly 0.15 is not
// flagged.
constexpr float kCoherenceFloor = 0.15F;
constexpr float kCohortSimilarityFloor = 0.6F;
// The rate is flagged from this value upwards, so one match among 100 usable cohort rows is
// enough, while one among 200 (0.005) is not.
constexpr float kCohortMatchRateThreshold = 0.01F;

struct QualitySample {
  voiceid::Voiceprint voiceprint;
  std::uint64_t duration_ms = 0;
  bool has_clip = false;
};

// Loads a voice's samples in id order. Rows whose voiceprint does not decode are left out and so
// do not appear in any of the counts made later.
voiceid::Result<std::vector<QualitySample>> read_quality_samples(base::SqliteConnection& connection,
                                                                 std::int64_t speaker_id) {
  sqlite3* db = connection.handle();
  auto failure = [db] {
    return std::unexpected(voiceid::VoiceIdError::database(base::SqliteError{sqlite3_errcode(db), sqlite3_errmsg(db)}));
  };
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db,
                         "SELECT embedding, duration_ms, audio_clip IS NOT NULL FROM speaker_embeddings "
                         "WHERE speaker_id = ?1 ORDER BY id",
                         -1, &statement, nullptr) != SQLITE_OK)
    return failure();
  sqlite3_bind_int64(statement, 1, speaker_id);
  std::vector<QualitySample> samples;
  int code = SQLITE_ROW;
  while ((code = sqlite3_step(statement)) == SQLITE_ROW) {
    const auto* bytes = static_cast<const unsigned char*>(sqlite3_column_blob(statement, 0));
    const auto size = static_cast<std::size_t>(sqlite3_column_bytes(statement, 0));
    // SQLite keeps the blob's memory valid only until the next step or finalize, so it is decoded
    // inside the loop.
    auto voiceprint = voiceid::decode_voiceprint({bytes, size});
    if (!voiceprint) continue;
    samples.push_back({std::move(*voiceprint), static_cast<std::uint64_t>(sqlite3_column_int64(statement, 1)),
                       sqlite3_column_int(statement, 2) != 0});
  }
  sqlite3_finalize(statement);
  // The loop ends on anything but a row, and only SQLITE_DONE means that the rows were read to the
  // end; a partial list is not returned.
  if (code != SQLITE_DONE) return failure();
  return samples;
}

// With a cohort the two voiceprints are compared after centring on the cohort mean, otherwise by
// plain cosine. The coherence floor is the same in both cases.
std::optional<float> pair_similarity(const voiceid::Voiceprint& a, const voiceid::Voiceprint& b,
                                     const voiceid::Cohort* cohort) {
  if (cohort) return voiceid::centered_cosine(cohort->mean, a, b);
  return voiceid::cosine(a, b);
}

// Averages the similarity over unordered pairs: four exemplars give six pairs. Pairs without a
// similarity are left out of both sum and count, and fewer than two exemplars give no value at
// all, not zero.
std::optional<float> coherence_of(const std::vector<const QualitySample*>& exemplars, const voiceid::Cohort* cohort) {
  double sum = 0;
  std::size_t pairs = 0;
  for (std::size_t i = 0; i < exemplars.size(); ++i) {
    for (std::size_t j = i + 1; j < exemplars.size(); ++j) {
      if (auto similarity = pair_similarity(exemplars[i]->voiceprint, exemplars[j]->voiceprint, cohort)) {
        sum += *similarity;
        ++pairs;
      }
    }
  }
  if (pairs == 0) return std::nullopt;
  return static_cast<float>(sum / static_cast<double>(pairs));
}

// The share of usable cohort rows that resemble the voice, and the mean of its three highest
// similarities, or of fewer when there are fewer rows.
struct CohortCheck {
  float match_rate = 0;
  float top3 = 0;
};

// Measures how closely the voice's average voiceprint resembles the cohort's rows. It gives no
// result, and so no flag, when the voice has no samples, the vector lengths disagree or no cohort
// row is usable.
std::optional<CohortCheck> cohort_check(const std::vector<QualitySample>& samples, const voiceid::Cohort& cohort) {
  if (samples.empty()) return std::nullopt;
  const std::size_t length = samples.front().voiceprint.size();
  if (length == 0 || length != cohort.mean.size()) return std::nullopt;
  if (std::ranges::any_of(samples, [&](const QualitySample& s) { return s.voiceprint.size() != length; }))
    return std::nullopt;
  voiceid::Voiceprint mean(length, 0.0F);
  for (const auto& sample : samples) {
    for (std::size_t i = 0; i < length; ++i) mean[i] += sample.voiceprint[i];
  }
  for (auto& value : mean) value /= static_cast<float>(samples.size());
  const auto centred = voiceid::centered_unit_vector(mean, cohort.mean);
  // An average that lies practically on the cohort mean has no direction left after centring, so a
  // cosine against it would mean nothing.
  if (voiceid::norm(centred) <= voiceid::kNormEpsilon) return std::nullopt;
  std::vector<float> similarities;
  for (const auto& row : cohort.rows) {
    // Rows that are skipped here also stay out of the denominator of the match rate.
    if (row.size() != length || voiceid::norm(row) <= voiceid::kNormEpsilon) continue;
    if (auto similarity = voiceid::cosine(centred, row)) similarities.push_back(*similarity);
  }
  if (similarities.empty()) return std::nullopt;
  const auto matches = std::ranges::count_if(similarities, [](float s) { return s >= kCohortSimilarityFloor; });
  std::ranges::sort(similarities, std::greater<>());
  // Similarities of 0.7, 0.65, 0.2 and 0.1 give a match rate of 2/4 = 0.5 and a top3 of 1.55/3,
  // about 0.52.
  const std::size_t top = std::min<std::size_t>(3, similarities.size());
  float top_sum = 0;
  for (std::size_t i = 0; i < top; ++i) top_sum += similarities[i];
  return CohortCheck{static_cast<float>(matches) / static_cast<float>(similarities.size()),
                     top_sum / static_cast<float>(top)};
}

// The quality object of one voice, or none when no rule flags it.
std::optional<Json> assess(const std::vector<QualitySample>& samples, const voiceid::Cohort* cohort) {
  // Thin samples are kept out of the exemplar count, the total duration and the coherence, but
  // they still count as clip-backed and still enter the average in cohort_check.
  std::vector<const QualitySample*> exemplars;
  std::uint64_t aggregate_ms = 0;
  std::uint64_t clip_backed = 0;
  for (const auto& sample : samples) {
    if (sample.has_clip) ++clip_backed;
    if (sample.duration_ms >= kExemplarMs) {
      exemplars.push_back(&sample);
      aggregate_ms += sample.duration_ms;
    }
  }
  // With fewer than two exemplars this is empty: the incoherence rule is then skipped and the
  // field is written as null, while too_few_exemplars already flags the voice.
  const std::optional<float> coherence = coherence_of(exemplars, cohort);
  Json reasons = Json::array();
  if (exemplars.size() < kMinExemplars)
    reasons.push_back(Json{{"kind", "too_few_exemplars"}, {"have", exemplars.size()}, {"want", kMinExemplars}});
  if (coherence && *coherence < kCoherenceFloor)
    reasons.push_back(
        Json{{"kind", "incoherent_exemplars"}, {"coherence", f32_json(*coherence)}, {"floor", f32_json(kCoherenceFloor)}});
  if (cohort) {
    if (auto check = cohort_check(samples, *cohort); check && check->match_rate >= kCohortMatchRateThreshold) {
      reasons.push_back(Json{{"kind", "broad_attractor"},
                             {"cohort_match_rate", f32_json(check->match_rate)},
                             {"top3", f32_json(check->top3)},
                             {"floor", f32_json(kCohortSimilarityFloor)}});
    }
  }
  // Voices without a reason end here, which is why low_confidence below can be a constant.
  if (reasons.empty()) return std::nullopt;
  Json quality = Json::object();
  quality["sample_count"] = samples.size();
  quality["exemplar_count"] = exemplars.size();
  quality["thin_count"] = samples.size() - exemplars.size();
  quality["aggregate_exemplar_ms"] = aggregate_ms;
  quality["coherence"] = coherence ? f32_json(*coherence) : Json(nullptr);
  quality["clip_backed_count"] = clip_backed;
  quality["low_confidence"] = true;
  quality["reasons"] = std::move(reasons);
  return quality;
}

// Reads the voices and their samples within a single with_gallery call. The reply holds a pair of
// summary and quality object for each flagged voice, and one failed read fails the whole list.
CommandReply list_low_confidence_voices(CommandContext& context) {
  auto state = context.state();
  if (!state) return std::unexpected(state.error());
  // Null when no cohort is loaded; assess then leaves out the cohort rule and compares exemplars
  // by plain cosine.
  const voiceid::Cohort* cohort = (**state).cohort.get();
  auto flagged = people::with_gallery(**state, [&](voiceid::Gallery& gallery) -> voiceid::Result<Json> {
    auto voices = voiceid::Gallery::list_speakers(gallery.connection());
    if (!voices) return std::unexpected(voices.error());
    Json out = Json::array();
    for (const auto& voice : *voices) {
      auto samples = read_quality_samples(gallery.connection(), voice.id);
      if (!samples) return std::unexpected(samples.error());
      if (auto quality = assess(*samples, cohort)) out.push_back(Json::array({speaker_summary_json(voice), *quality}));
    }
    return out;
  });
  if (!flagged) return std::unexpected(flagged.error());
  return *flagged;
}

}  // namespace

Added add_quality_commands(CommandTable& table) {
  return table.add({"list_low_confidence_voices", CommandMode::task, list_low_confidence_voices});
}

}  // namespace kelvanto::app::voices
