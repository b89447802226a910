#include "kelvanto/app/main_window.hpp"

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
  if (auto built = app.build_window(options); !built) {
    base::log::warn("kelvanto_lib::tray", "rebuilding main window failed: {}", shell::message(built.error()));
  }
}

shell::WindowEventHandler main_window_closure(const shell::AppHandle& app) {
  return [weak = app.weak()](const shell::WindowEvent& event) {
    if (event.kind() != shell::WindowEventKind::close_requested) return;
    event.prevent_close();
    const auto app = weak.lock();
    if (!app) return;
    if (const auto window = app->webview_window("main")) (void)window->hide();
  };
}

}  // namespace kelvanto::app
