#include "kelvanto/app/run_app.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <optional>

#include "kelvanto/app/app_setup.hpp"
#include "kelvanto/app/blocking_pool.hpp"
#include "kelvanto/app/bridge/loopback_bridge.hpp"
#include "kelvanto/app/command_dispatcher.hpp"
#include "kelvanto/app/instance_lock.hpp"
#include "kelvanto/app/main_window.hpp"
#include "kelvanto/app/shutdown.hpp"
#include "kelvanto/app/tray/tray.hpp"
#include "kelvanto/platform/data_dir.hpp"
#include "kelvanto/shell/app_config.hpp"

namespace kelvanto::app {

int run_app(std::shared_ptr<shell::Shell> shell, const ProgramOptions& options) {
  auto table = build_command_table();
  if (!table) {
    fmt::print(stderr, "error while building kelvanto: {}\n", table.error());
    return 1;
  }
  const shell::AppHandle app(std::move(shell));
  auto runtime = std::make_shared<TaskRuntime>();
  app.set_command_handler(CommandDispatcher(app, *table, runtime));
  // The tray's start and stop run on the same pool as the commands.
  app.manage(runtime);

  std::unique_ptr<LoopbackBridge> bridge;
  std::optional<InstanceLock> instance;
  bool setup_failed = false;
  const auto fail = [&](std::string_view message) {
    fmt::print(stderr, "Failed to setup app: {}\n", message);
    std::fflush(stderr);
    setup_failed = true;
    app.request_exit(1);
  };
  const auto on_ready = [&] {
    // Before anything is read or written: a second program on the data folder would take over the
    // first one's pending jobs.
    if (const auto data_dir = platform::app_data_dir()) {
      auto locked = InstanceLock::acquire(*data_dir);
      if (!locked) return fail(locked.error());
      instance = std::move(*locked);
    }
    // The desktop shell builds the declared windows itself before it is ready; the headless one does not.
    if (!app.webview_window(shell::kMainWindowLabel)) {
      if (auto window = app.build_window(shell::main_window_options()); !window) {
        return fail(shell::message(window.error()));
      }
    }
    if (auto setup = app_setup(app); !setup) return fail(setup.error());
    if (!options.bridge) return;
    auto started = LoopbackBridge::start(app, *options.bridge);
    if (!started) return fail(started.error());
    bridge = std::move(*started);
    if (instance) instance->record_bridge(bridge->url());
    fmt::print("bridge: {}\n", bridge->url());
    std::fflush(stdout);
  };

  const int code = app.run([&](const shell::RunEvent& event) {
    switch (event.kind) {
      case shell::RunEventKind::ready:
        on_ready();
        break;
      case shell::RunEventKind::exit_requested:
        shutdown_resident_engines(app);
        break;
      case shell::RunEventKind::reopen:
        show_or_rebuild_main_window(app);
        break;
      case shell::RunEventKind::exit:
        break;
    }
  });
  if (bridge) bridge->stop();
  runtime->shutdown();
  if (const auto state = app.try_state<AppState>()) {
    // Running downloads see their flag within a second; then nothing holds the application.
    for (const auto& flag : {state->model_download_cancel, state->diarize_download_cancel,
                             state->summarize_download_cancel, state->embed_download_cancel})
      flag->store(true);
  }
  blocking_pool().drain();
  if (const auto state = app.try_state<AppState>()) {
    // Threads that briefly hold the application must not be the ones that let the shell go.
    state->metrics_handle->thread.stop_and_join();
    stop_tray_blink(*state);
  }
  // The handler holds the application handle; dropping it lets the shell and the state go.
  app.set_command_handler(nullptr);
  return setup_failed ? 1 : code;
}

}  // namespace kelvanto::app
