#pragma once

#include <string>
#include <vector>

#include "kelvanto/detect/audio_system.hpp"
#include "kelvanto/detect/detector.hpp"
#include "kelvanto/detect/workspace.hpp"

namespace kelvanto::detect {

// Identifiers that never enter the microphone set, compared exactly.
struct MicSetFilter {
  std::vector<std::string> own_bundle_ids;
  std::vector<std::string> excluded_bundle_ids;
};

// Works out and logs (target "watcher") which applications capture the microphone. The caller
// holds the audio probe lock.
void refresh_mic_set(AudioSystem& audio, Workspace& workspace, const MicSetFilter& filter);

struct AudioActivity {
  BundleSet input;
  BundleSet output;
};

// Who captures and who plays right now, from one scan; empty after a sound-server failure,
// which is logged when it first appears or changes (`last_status` carries the previous one).
// The caller holds the audio probe lock.
AudioActivity audio_activity(AudioSystem& audio, Workspace& workspace, AudioStatus& last_status);

}  // namespace kelvanto::detect
