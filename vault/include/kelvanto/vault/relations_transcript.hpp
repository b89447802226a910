#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvanto/base/json_error.hpp"
#include "kelvanto/vault/error.hpp"
#include "kelvanto/vault/relations.hpp"

// A note's transcript read without the strictness of the transcript document: only the
// segments' ids, times, texts and speakers, for the anchors of citations and chapters.
namespace kelvanto::vault {

class Vault;

struct RawTranscriptSegment {
  std::string id;  // as written, or "seg-<position>" when it has no non-blank id
  std::uint64_t start_ms = 0;
  std::uint64_t end_ms = 0;
  std::optional<std::string> text;
  std::optional<std::string> speaker;
  std::optional<std::string> speaker_name;
  friend bool operator==(const RawTranscriptSegment&, const RawTranscriptSegment&) = default;
};

struct RawTranscriptDoc {
  std::vector<RawTranscriptSegment> segments;

  // A JSON object (or an array holding only the segment list); every key optional, other keys
  // skipped, a repeated key an error. Every segment gets its identifier.
  static std::expected<RawTranscriptDoc, base::json::Error> from_json(std::string_view bytes);
};

// The note's transcript document: the header's `transcript` path taken from the note's folder.
// Nothing when the note has no row, no `transcript`, a file that does not exist, or a path that
// leads out of the vault. Takes the index mutex itself: never call it with the mutex held.
std::expected<std::optional<std::filesystem::path>, VaultError> transcript_path(Vault& vault,
                                                                                std::string_view note_id);

// The segments of the note's transcript, or nothing when it has none. Unreadable: `Io`; not
// JSON of the right shape: `Json`.
std::expected<std::optional<std::vector<RawTranscriptSegment>>, VaultError> read_transcript_segments(
    Vault& vault, std::string_view note_id);

// Every citation of the extraction names a segment (same id and start) of the transcript of the
// note `meeting_id`; failures are `InvalidRelationalExtraction`.
std::expected<void, VaultError> check_citation(Vault& vault, const RelationalExtraction& extraction);

// `validate`, then `check_citation`: what a side file must pass to enter the index.
std::expected<void, VaultError> verify_relational_extraction(Vault& vault,
                                                             const RelationalExtraction& extraction);

}  // namespace kelvanto::vault
