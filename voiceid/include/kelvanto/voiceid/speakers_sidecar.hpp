#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kelvanto/base/json_error.hpp"
#include "kelvanto/voiceid/error.hpp"
#include "kelvanto/voiceid/participant.hpp"

// A note's "speakers.json": its participants, one record per speaker cluster.
namespace kelvanto::voiceid {

struct NoteSpeakers {
  std::vector<Participant> participants;
  friend bool operator==(const NoteSpeakers&, const NoteSpeakers&) = default;
};

// The file name of the side file, kept in the folder of the note's transcript.
inline constexpr std::string_view kSpeakersSidecarName = "speakers.json";

// Files written before "reliable_speech_ms" existed read with this value.
inline constexpr std::uint64_t kReliableSpeechUnknown = 18446744073709551615ULL;

// The strict reader: unknown keys are skipped, while a repeated key, a wrong type, a missing
// required member or trailing text other than white space refuse the whole text.
std::expected<NoteSpeakers, base::json::Error> parse_speakers(std::string_view text);

// The canonical text: two-space indentation, every member in its fixed order, null for an absent
// value or a score that is not finite, no final newline. A suggestion whose score or margin is
// not finite is written as null, since the reader could not read it back. Fails only on a text
// member that is not UTF-8 (the message names the member).
std::expected<std::string, std::string> serialize_speakers(std::span<const Participant> participants);

// None when the file does not exist; "io: …" for another read failure, "voiceid: parse speakers
// sidecar: …" for a text the strict reader refuses.
std::expected<std::optional<NoteSpeakers>, VoiceIdError> read_speakers_sidecar(
    const std::filesystem::path& path);

// Replaces the whole file through a temporary sibling and one rename, so a crash leaves the old
// file or the new one. Nothing is touched when serialising fails ("voiceid: serialize speakers
// sidecar: …").
std::expected<void, VoiceIdError> write_speakers_sidecar(std::span<const Participant> participants,
                                                         const std::filesystem::path& path);

}  // namespace kelvanto::voiceid
