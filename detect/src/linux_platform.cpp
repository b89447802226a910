/*
 * Builds the Linux DetectPlatform from four factories; its sleep signals are null when the system
 * bus cannot be reached.
 */
#include "kelvanto/detect/platform.hpp"
#include "linux_accessibility.hpp"
#include "logind_sleep.hpp"
#include "procfs_workspace.hpp"
#include "pulse_audio_system.hpp"

namespace kelvanto::detect {

DetectPlatform linux_platform() {
  return DetectPlatform{make_pulse_audio_system(), make_procfs_workspace(), make_linux_accessibility(),
                        make_logind_sleep_signals()};
}

}  // namespace kelvanto::detect
