#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "kelvanto/detect/accessibility.hpp"
#include "kelvanto/detect/audio_system.hpp"
#include "kelvanto/detect/watcher.hpp"
#include "kelvanto/detect/workspace.hpp"

namespace kelvanto::detect {

// The services detection reads, real or scripted.
struct DetectPlatform {
  std::shared_ptr<AudioSystem> audio;
  std::shared_ptr<Workspace> workspace;
  std::shared_ptr<Accessibility> accessibility;
  std::shared_ptr<SleepSignals> sleep_signals;  // may be null
};

inline constexpr std::string_view kTestDetectionVariable = "KELVANTO_TEST_DETECTION";

// The sound server (libpulse), procfs and desktop files, AT-SPI2 with X11 window titles, logind.
DetectPlatform linux_platform();

// A scripted machine (see fake_platform.hpp) read from a JSON file.
std::expected<DetectPlatform, std::string> scripted_platform(const std::filesystem::path& script);

// A machine where nothing ever captures or plays: for test programs that did not ask for detection.
DetectPlatform quiet_platform();

}  // namespace kelvanto::detect
