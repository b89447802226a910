#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>

#include "kelvanto/shell/tray.hpp"

namespace kelvanto::shell_gtk {

using PostToMain = std::function<void(std::function<void()>)>;

// Whether a status notifier watcher (the panel side of tray icons) owns its name on the session bus.
bool status_notifier_host_present();

// Builds an Ayatana AppIndicator tray icon; main thread only. Icon images are written as PNG files to
// `icon_dir`, one per distinct image, since the indicator takes icons by file name.
std::expected<std::shared_ptr<shell::TrayBackend>, shell::Error> build_indicator_tray(
    shell::TrayOptions options, const std::filesystem::path& icon_dir, PostToMain post);

}  // namespace kelvanto::shell_gtk
