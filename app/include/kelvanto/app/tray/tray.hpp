#pragma once

#include <chrono>
#include <condition_variable>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "kelvanto/app/app_state.hpp"
#include "kelvanto/app/metrics/resource_snapshot.hpp"
#include "kelvanto/app/settings/settings.hpp"
#include "kelvanto/app/settings/settings_store.hpp"
#include "kelvanto/shell/shell.hpp"

namespace kelvanto::app {

inline constexpr std::chrono::milliseconds kTrayBlinkPeriod{600};

// Tells a blink thread to end; waking it at once rather than after its current frame.
struct BlinkStop {
  std::mutex mutex;
  std::condition_variable wake;
  bool stop = false;

  void request();
};

// The installed tray icon and the menu items that change, shared by the state's tray slot and
// its users. Item and icon changes are requests the shell carries out on its main thread; none is
// made while `mutex` is held.
struct TrayState {
  TrayState(shell::Tray icon, shell::MenuItem start_item, shell::MenuItem stop_item,
            shell::MenuItem detection_item, shell::MenuItem autostart_item, shell::MenuItem system_audio_item,
            shell::MenuItem metrics_item);
  TrayState(const TrayState&) = delete;
  TrayState& operator=(const TrayState&) = delete;
  // Stops a blink still running and waits for it, so no blink outlives the icon.
  ~TrayState();

  mutable std::mutex mutex;
  shell::Tray icon;
  shell::MenuItem start_item;
  shell::MenuItem stop_item;
  shell::MenuItem detection_item;
  shell::MenuItem autostart_item;
  shell::MenuItem system_audio_item;
  shell::MenuItem metrics_item;
  // Present while the icon blinks.
  std::shared_ptr<BlinkStop> blink_stop;
  // The last blink thread started; joined before the next one starts and at destruction.
  std::thread blink_thread;
  // Held by whoever starts or ends a blink, around `mutex`.
  std::mutex blink_control;
};

struct TrayTexts {
  std::string line;
  std::string tooltip;
};

// "CPU 3.4%  ·  Mem 412 MB" and "Kelvanto — …"; dashes and "Kelvanto" before the first sample.
TrayTexts tray_resource_texts(const ResourceSnapshot& snapshot);

// Builds the icon and its menu from the start-up settings; on success also makes closing the
// main window hide it. Fails with the shell's error text, leaving nothing behind.
std::expected<std::shared_ptr<TrayState>, std::string> install_tray(
    const shell::AppHandle& app, const settings::Settings& settings,
    std::shared_ptr<DetectionHandle> detection, std::shared_ptr<settings::SettingsStore> store);

void update_tray_metrics(const TrayState& tray, const ResourceSnapshot& snapshot);
void refresh_tray_labels(const TrayState& tray, const settings::SettingsStore& store, bool recording);
// Refreshes the labels and starts or stops the blink; does nothing without a tray.
void set_tray_recording(AppState& state, bool recording);
// Stops the blink and waits for its thread, for the end of the program.
void stop_tray_blink(AppState& state);

// The tray icon's menu handler.
void on_tray_menu_event(const shell::AppHandle& app, const std::string& id,
                        const std::shared_ptr<DetectionHandle>& detection,
                        const std::shared_ptr<settings::SettingsStore>& store);

// The "metrics:tick" listener: a payload that does not parse is dropped.
void on_metrics_tick_tray(const shell::AppHandle& app, const std::string& payload_json);

}  // namespace kelvanto::app
