/*
 * Plain value records carry gallery rows out of the read calls and new sample data into the write
 * calls. A stored sample keeps its voiceprint as raw bytes, while matching and re-enrolment use
 * decoded vectors. Nothing here checks its contents, so lengths and ranges are the concern of
 * whoever fills or reads a record.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kelvanto/voiceid/voiceprint.hpp"

namespace kelvanto::voiceid {

// Why a sample was stored; written to consent_events.basis as its text.
enum class ConsentBasis { enrollment, correction_opt_in, auto_attribution, reenroll };
std::string_view basis_text(ConsentBasis basis);

// Holds a count in place of the voiceprints, so listing voices needs no embeddings in memory.
struct SpeakerSummary {
  std::int64_t id = 0;
  std::string display_name;
  bool is_self = false;
  std::string created_at;
  std::string updated_at;
  std::int64_t sample_count = 0;
  friend bool operator==(const SpeakerSummary&, const SpeakerSummary&) = default;
};

// PreparedGallery keeps a span over these records, so their storage must outlive it.
struct GalleryVoice {
  std::int64_t id = 0;
  std::string display_name;
  bool is_self = false;
  std::vector<Voiceprint> exemplars;  // in sample id order
  friend bool operator==(const GalleryVoice&, const GalleryVoice&) = default;
};

struct VoiceSample {
  std::int64_t id = 0;
  std::optional<std::string> source_note_id;
  std::optional<std::int64_t> source_start_ms;
  std::optional<std::int64_t> source_end_ms;
  std::int64_t duration_ms = 0;
  // Tells only that a clip exists; its bytes are fetched separately through sample_clip by this
  // id.
  bool has_clip = false;
  std::string created_at;
  friend bool operator==(const VoiceSample&, const VoiceSample&) = default;
};

struct ConsentEvent {
  std::int64_t id = 0;
  std::int64_t speaker_id = 0;
  std::string display_name;
  std::string basis;  // as stored
  bool is_self = false;
  std::optional<std::string> source_note_id;
  std::optional<std::int64_t> duration_ms;
  std::string created_at;
  friend bool operator==(const ConsentEvent&, const ConsentEvent&) = default;
};

// One sample row as stored, its voiceprint bytes undecoded.
struct StoredSample {
  std::int64_t id = 0;
  // Raw bytes that may include zeros, so take the length from size(); 256 floats occupy 1024
  // bytes.
  std::string embedding;
  std::int64_t duration_ms = 0;
  std::optional<std::string> audio_clip;
  std::optional<std::string> clip_codec;
  std::optional<std::int64_t> source_start_ms;
  std::optional<std::int64_t> source_end_ms;
  friend bool operator==(const StoredSample&, const StoredSample&) = default;
};

// An encoded audio clip and where it lies in its recording.
struct SampleClip {
  std::string audio;
  std::string codec;
  // Signed, unlike TimeRange's unsigned milliseconds, so moving values between the two needs a
  // conversion.
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
};

struct ReenrollSample {
  Voiceprint voiceprint;
  std::int64_t duration_ms = 0;
  std::optional<SampleClip> clip;
};

struct ClipData {
  std::string audio;
  std::string codec;
  friend bool operator==(const ClipData&, const ClipData&) = default;
};

}  // namespace kelvanto::voiceid
