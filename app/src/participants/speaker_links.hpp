#pragma once

// Keeping every note's speakers side file pointed at live voices and contacts after voices are
// merged or contacts folded together.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "kelvanto/app/app_state.hpp"
#include "kelvanto/vault/vault.hpp"
#include "kelvanto/voiceid/participant.hpp"

namespace kelvanto::app::participants {

struct SpeakerRelinks {
  std::map<std::int64_t, std::int64_t> voices;  // merged-away id to survivor
  std::map<std::string, std::string> slugs;     // deleted contact to the one that stands for it

  bool empty() const { return voices.empty() && slugs.empty(); }
  void add_merged_pairs(std::span<const std::pair<std::int64_t, std::int64_t>> pairs);
};

// Rewrites the participants' voice ids (their own, their suggestion's, their calendar
// candidates') and contact slugs; true when something changed.
bool relink_participants(std::vector<voiceid::Participant>& participants, const SpeakerRelinks& relinks);

// The same for every indexed note's side file, each under its lock and rewritten atomically;
// `held` is a side file whose lock the caller already holds and is skipped. Failures are logged.
void relink_speaker_files(AppState& state, vault::Vault& vault, const SpeakerRelinks& relinks,
                          const std::optional<std::filesystem::path>& held = std::nullopt);

// After implicit merges of same-name voices: the side files, and the merged-away voice's contact
// moved to the survivor when the survivor has none.
void settle_merged_voices(AppState& state, vault::Vault& vault, std::span<const std::pair<std::int64_t, std::int64_t>> pairs,
                          const std::optional<std::filesystem::path>& held = std::nullopt);

}  // namespace kelvanto::app::participants
