#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvanto/base/clock.hpp"
#include "kelvanto/base/rfc3339.hpp"
#include "kelvanto/vault/error.hpp"
#include "kelvanto/vault/frontmatter.hpp"
#include "kelvanto/vault/index_rows.hpp"

// Turning a recording's draft into a meeting note under meetings/<YYYY>/<MM>/.
namespace kelvanto::vault {

class Vault;

inline constexpr std::string_view kTranscribingStatus = "transcribing";

// How audible the sources of a live recording were.
struct CaptureHealth {
  float mic_peak_rms = 0;
  float system_peak_rms = 0;
  bool system_lane_silent = false;
  bool has_system_lane = true;
  // Recording time at which a lane's source stopped delivering (a device unplugged); the file
  // holds silence on that lane from there.
  std::optional<std::uint64_t> mic_lost_at_ms;
  std::optional<std::uint64_t> system_lost_at_ms;
};

// What stopping a recording or importing an audio file hands over.
struct DraftFinalization {
  std::string draft_id;
  std::string title;  // blank: the default title of `started_at`
  std::string app_version;
  std::vector<std::string> tags;
  std::optional<std::string> source_app;
  std::optional<CaptureHealth> capture_health;
  base::UtcInstant started_at;
  base::UtcInstant ended_at;
};
// The name the pipeline and the import use.
using FinalizeRequest = DraftFinalization;

// `capture_health` as stored in the header: rms values rounded to four decimals (the system's
// only with a system lane), the silent flag and the times lanes were lost only when set.
base::yaml::Node capture_health_value(const CaptureHealth& health);

// A finalised note: its row, as the index holds it or, when the index could not take it, as the
// next rescan will write it from the note file; then `unindexed` says why.
struct FinalizedNote {
  NoteRow row;
  std::optional<VaultError> unindexed;
};

// Moves the capture folder beside a new note (never over an existing folder), writes and
// indexes the note, and removes the draft note once its identity is carried over. Holds the
// draft's edit lock throughout. A note file that cannot be written puts the folder back, so the
// draft stays whole for the start-up recovery; once the note file is written the draft note goes
// whatever the index says.
std::expected<FinalizedNote, VaultError> finalize_draft(Vault& vault, DraftFinalization request,
                                                        base::IdSource& ids = base::random_id_source());

}  // namespace kelvanto::vault
