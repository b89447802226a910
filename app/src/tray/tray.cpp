/*
 * Builds the tray icon with its menu and keeps both in step with recording, settings and resource
 * figures. install_tray creates the items and routes clicks to on_tray_menu_event, which sends
 * recording work to the command pool and flips settings in place. set_tray_recording updates the
 * labels and runs the blink thread, which ends through a shared BlinkStop. Locks nest in one
 * order: blink_control, then the TrayState mutex, then the BlinkStop mutex. Menu and icon handles
 * are copied under the TrayState mutex and used after it is released.
 */
#include "kelvanto/app/tray/tray.hpp"

#include <fmt/format.h>

#include <cmath>

#include "kelvanto/app/main_window.hpp"
#include "kelvanto/app/recording.hpp"
#include "kelvanto/app/shutdown.hpp"
#include "kelvanto/app/task_runtime.hpp"
#include "kelvanto/app/tray/tray_icons.hpp"
#include "kelvanto/base/log.hpp"
#include "kelvanto/base/thread_name.hpp"

namespace kelvanto::app {
namespace {

constexpr std::string_view kTarget = "kelvanto_lib::tray";

// The labels name what a click will do, not the present state: with capture enabled the item
// offers to stop it.
std::string system_audio_label(bool enabled) {
  return enabled ? "Don't capture system audio" : "Capture system audio";
}
std::string detection_label(bool enabled) {
  return enabled ? "Disable meeting detection" : "Enable meeting detection";
}
std::string autostart_label(bool enabled) {
  return enabled ? "Disable launch at login" : "Enable launch at login";
}

// Alternates the two icons until stop is requested, then leaves the idle icon showing. It works on
// its own icon handle and a shared BlinkStop, so it needs no TrayState lock.
void tray_blink_loop(const shell::Tray& icon, const std::shared_ptr<BlinkStop>& stop) {
  base::set_current_thread_name("kelvanto-tray-blink");
  bool blink_frame = true;
  auto next_frame = std::chrono::steady_clock::now();
  std::unique_lock lock(stop->mutex);
  while (!stop->stop) {
    // The icon call runs unlocked so that request() does not have to wait for it.
    lock.unlock();
    (void)icon.set_icon(blink_frame ? tray_icon_blink_png() : tray_icon_png(), true);
    lock.lock();
    // The deadline advances from the previous deadline, not from the current time, so slow icon
    // calls do not stretch the rhythm.
    next_frame += kTrayBlinkPeriod;
    // The predicate is tested before sleeping, so a stop requested during the icon call ends the
    // wait at once. It also keeps a spurious wake-up from cutting a frame short.
    stop->wake.wait_until(lock, next_frame, [&] { return stop->stop; });
    blink_frame = !blink_frame;
  }
  lock.unlock();
  (void)icon.set_icon(tray_icon_png(), true);
}

// Runs `job` on the command pool so the menu returns at once.
void spawn_blocking(const shell::AppHandle& app, std::function<void()> job) {
  // Without a TaskRuntime the job is dropped and the click has no effect.
  if (const auto runtime = app.try_state<TaskRuntime>()) runtime->spawn(std::move(job));
}

// Nobody waits for the result on the pool, so a failure can only be logged. The same holds for the
// stop task below.
void tray_start_recording_task(const shell::AppHandle& app) {
  if (auto started = begin_capture(app); !started) {
    base::log::warn(kTarget, "tray start_recording failed: {}", started.error());
  }
}

void tray_stop_recording_task(const shell::AppHandle& app) {
  if (auto stopped = finalize_capture(app); !stopped) {
    base::log::warn(kTarget, "tray stop_recording failed: {}", stopped.error());
  }
}

// One of the menu's switches: the setting it inverts, its log line (one {} for the new value)
// and the event that tells the windows.
struct Switch {
  bool settings::Settings::*flag;
  std::string_view log_line;
  std::string_view event;
};

constexpr Switch kSystemAudioSwitch{&settings::Settings::system_audio_enabled, "system audio toggle -> {}",
                                    "tray:system_audio_toggled"};
constexpr Switch kDetectionSwitch{&settings::Settings::detection_enabled, "detection toggle -> {}",
                                  "tray:detection_toggled"};
// Only the setting changes; nothing is registered with the desktop session.
constexpr Switch kAutostartSwitch{&settings::Settings::autostart_at_login,
                                  "autostart toggle -> {} (login-item wiring is a follow-up)",
                                  "tray:autostart_toggled"};

// Inverts one setting, then brings the log, the menu labels and the windows up to date, in that
// order. The new value is read from the copy that update returns, so all three report the result
// of this very change.
void switch_setting(const shell::AppHandle& app, settings::SettingsStore& store, const Switch& which) {
  // A failed save is logged by the store; the new value stays in force.
  const auto copy = store.update([&](settings::Settings& s) { s.*which.flag = !(s.*which.flag); });
  const bool value = copy.*which.flag;
  // The format text comes from the Switch at run time, so it is not checked at compile time and
  // must hold a placeholder that accepts a bool.
  base::log::info(kTarget, "{}", fmt::format(fmt::runtime(which.log_line), value));
  if (const auto state = app.try_state<AppState>()) {
    // Asked before tray_state.mutex is taken, so that lock does not cover the query.
    const bool recording = recording_exists(*state);
    std::lock_guard lock(state->tray_state.mutex);
    if (state->tray_state.value) refresh_tray_labels(*state->tray_state.value, store, recording);
  }
  (void)app.emit(which.event, nlohmann::ordered_json(value));
}

// The returned shared_ptr keeps the tray alive after the lock is gone, so callers can work on it
// without holding tray_state.mutex. It is null while no tray is stored.
std::shared_ptr<TrayState> current_tray(AppState& state) {
  std::lock_guard lock(state.tray_state.mutex);
  return state.tray_state.value;
}

}  // namespace

void BlinkStop::request() {
  {
    // Setting the flag under the mutex closes the gap between the loop's test and its sleep;
    // otherwise the notification could fall in between and the loop would sleep out the whole
    // frame.
    std::lock_guard lock(mutex);
    stop = true;
  }
  wake.notify_all();
}

TrayState::TrayState(shell::Tray icon, shell::MenuItem start_item, shell::MenuItem stop_item,
                     shell::MenuItem detection_item, shell::MenuItem autostart_item,
                     shell::MenuItem system_audio_item, shell::MenuItem metrics_item)
    : icon(std::move(icon)),
      start_item(std::move(start_item)),
      stop_item(std::move(stop_item)),
      detection_item(std::move(detection_item)),
      autostart_item(std::move(autostart_item)),
      system_audio_item(std::move(system_audio_item)),
      metrics_item(std::move(metrics_item)) {}

// The thread must be joined here, since destroying a joinable std::thread ends the program.
// blink_stop may be null while a thread is still joinable: set_tray_recording(false) has then
// already requested the stop and left the join for later.
TrayState::~TrayState() {
  if (blink_stop) blink_stop->request();
  if (blink_thread.joinable()) blink_thread.join();
}

// Builds the menu line and the tooltip around it. A CPU load of 12.5 shows as 13%, where the
// format alone would round the tie to 12%.
TrayTexts tray_resource_texts(const ResourceSnapshot& snapshot) {
  if (!snapshot.has_data) return {"CPU —  ·  Mem —", "Kelvanto"};
  // Below 10 % the tenths matter; above, whole percent rounded half away from zero.
  const auto cpu = snapshot.cpu_pct < 10.0f ? fmt::format("CPU {:.1f}%", snapshot.cpu_pct)
                                            : fmt::format("CPU {:.0f}%", std::round(snapshot.cpu_pct));
  // The switch to GB comes at 1024: 1023 shows as "Mem 1023 MB", 1536 as "Mem 1.5 GB".
  const auto mem = snapshot.mem_mb >= 1024 ? fmt::format("Mem {:.1f} GB", snapshot.mem_mb / 1024.0)
                                           : fmt::format("Mem {} MB", snapshot.mem_mb);
  auto line = fmt::format("{}  ·  {}", cpu, mem);
  auto tooltip = fmt::format("Kelvanto — {}", line);
  return {std::move(line), std::move(tooltip)};
}

std::expected<std::shared_ptr<TrayState>, std::string> install_tray(
    const shell::AppHandle& app, const settings::Settings& settings,
    std::shared_ptr<DetectionHandle> detection, std::shared_ptr<settings::SettingsStore> store) {
  using shell::MenuItem;
  using shell::Separator;
  // Disabled because it only displays figures. The text matches what tray_resource_texts gives
  // before any data has arrived.
  MenuItem metrics("resource_metrics", "CPU —  ·  Mem —", false);
  MenuItem open_main("open_main", "Open Kelvanto", true);
  // Start enabled and stop disabled describe the state without a recording; refresh_tray_labels
  // swaps them when one begins.
  MenuItem start("start_recording", "Start recording now", true);
  MenuItem stop("stop_recording", "Stop recording", false);
  MenuItem detection_item("toggle_detection", detection_label(settings.detection_enabled), true);
  MenuItem autostart("toggle_autostart", autostart_label(settings.autostart_at_login), true);
  MenuItem system_audio("toggle_system_audio", system_audio_label(settings.system_audio_enabled), true);
  MenuItem quit("quit", "Quit Kelvanto", true);

  // The handler holds the app only weakly, so it does not keep the app alive, and a click that
  // arrives after the app is gone is ignored.
  auto on_menu = [weak = app.weak(), detection = std::move(detection),
                  store = std::move(store)](const std::string& id) {
    if (const auto app = weak.lock()) on_tray_menu_event(*app, id, detection, store);
  };
  auto icon = app.build_tray({"kelvanto-tray",
                              {metrics, Separator{}, open_main, Separator{}, start, stop, Separator{},
                               system_audio, Separator{}, detection_item, autostart, Separator{}, quit},
                              "Kelvanto",
                              tray_icon_png(),
                              true,
                              std::move(on_menu)});
  if (!icon) return std::unexpected(std::string(shell::message(icon.error())));

  // These are copies of the items given to the menu. Later label changes go through them, so they
  // must be the same items and not newly built ones.
  auto tray = std::make_shared<TrayState>(std::move(*icon), start, stop, detection_item, autostart,
                                          system_audio, metrics);
  if (const auto main = app.webview_window("main")) main->on_window_event(main_window_closure(app));
  return tray;
}

void update_tray_metrics(const TrayState& tray, const ResourceSnapshot& snapshot) {
  const auto texts = tray_resource_texts(snapshot);
  std::unique_lock lock(tray.mutex);
  const auto item = tray.metrics_item;
  const auto icon = tray.icon;
  lock.unlock();
  item.set_text(texts.line);
  (void)icon.set_tooltip(texts.tooltip);
}

void refresh_tray_labels(const TrayState& tray, const settings::SettingsStore& store, bool recording) {
  // Settings are read before the tray lock, so the store is not called while that lock is held.
  const auto settings = store.snapshot();
  std::unique_lock lock(tray.mutex);
  const auto start = tray.start_item, stop = tray.stop_item, detection = tray.detection_item,
             autostart = tray.autostart_item, system_audio = tray.system_audio_item;
  lock.unlock();
  start.set_enabled(!recording);
  stop.set_enabled(recording);
  detection.set_text(detection_label(settings.detection_enabled));
  autostart.set_text(autostart_label(settings.autostart_at_login));
  system_audio.set_text(system_audio_label(settings.system_audio_enabled));
}

// Applies a recording change to the labels and the blink. A non-null blink_stop marks the blink as
// on, so repeated calls with the same value start or stop nothing twice. Without a tray it does
// nothing.
void set_tray_recording(AppState& state, bool recording) {
  const auto tray = current_tray(state);
  if (!tray) return;
  refresh_tray_labels(*tray, *state.settings_store, recording);

  // Starting and storing a blink thread is one step against concurrent callers.
  std::lock_guard control(tray->blink_control);
  std::unique_lock lock(tray->mutex);
  if (recording) {
    if (tray->blink_stop) return;  // already blinking
    auto stop = std::make_shared<BlinkStop>();
    tray->blink_stop = stop;
    // The previous blink was told to stop and ends without finishing its frame.
    auto previous = std::move(tray->blink_thread);
    auto icon = tray->icon;
    lock.unlock();
    // Joined with the tray mutex released, so label and metrics updates are not held up;
    // blink_control still keeps other starts and stops out.
    if (previous.joinable()) previous.join();
    std::thread thread;
    try {
      thread = std::thread([icon = std::move(icon), stop] { tray_blink_loop(icon, stop); });
    } catch (const std::system_error&) {
      // No blink; the stop flag stays, so later starts do not retry until the recording stops.
      return;
    }
    lock.lock();
    tray->blink_thread = std::move(thread);
    return;
  }
  if (!tray->blink_stop) return;
  const auto stop = std::move(tray->blink_stop);
  // Null marks the blink as off, so the next recording can start a new one. The old thread stays
  // in blink_thread and is joined by the next start, by stop_tray_blink or by the destructor.
  tray->blink_stop = nullptr;
  const auto icon = tray->icon;
  lock.unlock();
  // The idle icon is also set below without waiting for the thread. The loop sets it again on its
  // way out, so a blink frame drawn late does not remain.
  stop->request();
  (void)icon.set_icon(tray_icon_png(), true);
}

// Ends the blink and waits for its thread, so that thread makes no more icon calls once this
// returns.
void stop_tray_blink(AppState& state) {
  const auto tray = current_tray(state);
  if (!tray) return;
  std::lock_guard control(tray->blink_control);
  std::unique_lock lock(tray->mutex);
  // blink_stop stays set, so another set_tray_recording(true) starts no thread until a call with
  // false has cleared it.
  if (tray->blink_stop) tray->blink_stop->request();
  auto thread = std::move(tray->blink_thread);
  lock.unlock();
  if (thread.joinable()) thread.join();
}

// Only starting and stopping a recording go to the pool; the other actions run on the calling
// thread. The id strings must match those given to the items in install_tray.
void on_tray_menu_event(const shell::AppHandle& app, const std::string& id,
                        const std::shared_ptr<DetectionHandle>& detection,
                        const std::shared_ptr<settings::SettingsStore>& store) {
  if (id == "quit") {
    quit_from_tray(app, *detection);
  } else if (id == "open_main") {
    show_or_rebuild_main_window(app);
  } else if (id == "start_recording") {
    spawn_blocking(app, [app] { tray_start_recording_task(app); });
  } else if (id == "stop_recording") {
    spawn_blocking(app, [app] { tray_stop_recording_task(app); });
  } else if (id == "toggle_system_audio") {
    switch_setting(app, *store, kSystemAudioSwitch);
  } else if (id == "toggle_detection") {
    switch_setting(app, *store, kDetectionSwitch);
  } else if (id == "toggle_autostart") {
    switch_setting(app, *store, kAutostartSwitch);
  } else if (id != "resource_metrics") {
    // The metrics line is left out of this message because it has no action.
    base::log::debug(kTarget, "unhandled tray menu id: {}", id);
  }
}

void on_metrics_tick_tray(const shell::AppHandle& app, const std::string& payload_json) {
  const auto snapshot = parse_resource_snapshot(payload_json);
  // A payload that cannot be parsed leaves the previous figures in the menu.
  if (!snapshot) return;
  const auto state = app.try_state<AppState>();
  if (!state) return;
  if (const auto tray = current_tray(*state)) update_tray_metrics(*tray, *snapshot);
}

}  // namespace kelvanto::app
