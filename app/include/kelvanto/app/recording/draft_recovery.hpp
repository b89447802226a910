#pragma once

#include <cstddef>

#include "kelvanto/vault/vault.hpp"

namespace kelvanto::app {

// The start-up step after the vault rescan: every recording draft whose audio holds frames (a run
// that crashed, was killed, or quit while recording) gets a valid header and becomes a note,
// ending at the audio file's last change. Returns how many were recovered.
std::size_t recover_recording_drafts(vault::Vault& vault);

}  // namespace kelvanto::app
