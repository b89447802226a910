#include "kelvanto/app/run_app.hpp"

#include <fmt/format.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>

#include "kelvanto/app/app_setup.hpp"
#include "kelvanto/app/blocking_pool.hpp"
#include "kelvanto/app/bridge/loopback_bridge.hpp"
#include "kelvanto/app/command_dispatcher.hpp"
#include "kelvanto/app/instance_lock.hpp"
#include "kelvanto/app/main_window.hpp"
#include "kelvanto/app/shutdown.hpp"
#include "kelvanto/app/tray/tray.hpp"
#include "kelvanto/base/log.hpp"
#include "kelvanto/platform/data_dir.hpp"
#include "kelvanto/shell/app_config.hpp"

namespace kelvanto::app {
namespace {

using namespace std::chrono_literals;

// How long the threads that serve requests and run jobs get to end once the shell has gone.
constexpr auto kThreadsGrace = 3s;

// Ends the process if the threads are not done in time: a worker stuck in a read or a job it
// cannot leave must not keep a quit program running. The engines are stopped and recordings
// closed by then; what is cut short resumes at the next start.
class ExitDeadline {
 public:
  ExitDeadline(std::chrono::seconds grace, int code)
      : thread_([this, grace, code] {
          std::unique_lock lock(mutex_);
          if (done_.wait_for(lock, grace, [this] { return disarmed_; })) return;
          base::log::error("kelvanto_lib",
                           "exit: threads still running {} s after the quit; ending the process",
                           grace.count());
          std::_Exit(code);
        }) {}
  ~ExitDeadline() { disarm(); }
  ExitDeadline(const ExitDeadline&) = delete;
  ExitDeadline& operator=(const ExitDeadline&) = delete;

  void disarm() {
    {
      std::lock_guard lock(mutex_);
      disarmed_ = true;
    }
    done_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable done_;
  bool disarmed_ = false;
  std::thread thread_;
};

}  // namespace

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
  ExitDeadline deadline(kThreadsGrace, setup_failed ? 1 : code);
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
  deadline.disarm();
  // The handler holds the application handle; dropping it lets the shell and the state go.
  app.set_command_handler(nullptr);
  return setup_failed ? 1 : code;
}

}  // namespace kelvanto::app
