/*
 * Shows the main window, building it anew if it no longer exists, and supplies two handlers for
 * its close request: one hides the window, the other quits the application. Both handlers keep a
 * weak app handle, so a window does not hold the app alive.
 */
#include "kelvanto/app/main_window.hpp"

#include <mutex>

#include "kelvanto/app/app_state.hpp"
#include "kelvanto/app/shutdown.hpp"
#include "kelvanto/base/log.hpp"

namespace kelvanto::app {

void show_or_rebuild_main_window(const shell::AppHandle& app) {
  if (const auto window = app.webview_window("main")) {
    // Each request is best effort; a window that vanished meanwhile is rebuilt next time.
    (void)window->show();
    (void)window->unminimize();
    (void)window->set_focus();
    return;
  }
  shell::WindowOptions options;
  options.label = "main";
  options.page = "index.html";
  options.title = "Kelvanto";
  options.inner_size = {900, 600};
  auto built = app.build_window(options);
  if (!built) {
    base::log::warn("kelvanto_lib::tray", "rebuilding main window failed: {}", shell::message(built.error()));
    return;
  }
  // Without a tray a rebuilt window's close quits, as the first one's did.
  const auto state = app.try_state<AppState>();
  if (!state) return;
  bool tray = false;
  {
    // The lock covers just the look at the tray; it is released before the handler is installed.
    std::lock_guard lock(state->tray_state.mutex);
    tray = state->tray_state.value != nullptr;
  }
  if (!tray) built->on_window_event(main_window_quit_on_close(app));
}

shell::WindowEventHandler main_window_closure(const shell::AppHandle& app) {
  return [weak = app.weak()](const shell::WindowEvent& event) {
    if (event.kind() != shell::WindowEventKind::close_requested) return;
    // Refused before the app is looked up, so the window does not close even when the app is
    // already gone.
    event.prevent_close();
    const auto app = weak.lock();
    if (!app) return;
    if (const auto window = app->webview_window("main")) (void)window->hide();
  };
}

shell::WindowEventHandler main_window_quit_on_close(const shell::AppHandle& app) {
  return [weak = app.weak()](const shell::WindowEvent& event) {
    if (event.kind() != shell::WindowEventKind::close_requested) return;
    // The window is not closed directly; ending the program is left to quit_application.
    event.prevent_close();
    const auto app = weak.lock();
    if (!app) return;
    base::log::info("kelvanto_lib", "main window closed without a tray; quitting");
    quit_application(*app);
  };
}

}  // namespace kelvanto::app
