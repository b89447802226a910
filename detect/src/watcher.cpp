/*
 * Runs one thread that turns microphone changes, sleep signals and newly launched applications
 * into DetectEvents on the shared channel. Watcher::start creates two eventfds, launches the
 * thread and blocks on a promise until the audio listener is registered or refused. The listener
 * only writes to wake_fd; the probing happens in the poll loop, which also waits on stop_fd and,
 * if there is one, the sleep descriptor. Watcher::stop signals stop_fd and joins, and the loop
 * removes the listener on its way out.
 */
#include "kelvanto/detect/watcher.hpp"

#include <fmt/format.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <future>
#include <system_error>

#include "kelvanto/base/debug_quote.hpp"
#include "kelvanto/base/log.hpp"
#include "kelvanto/base/thread_name.hpp"
#include "kelvanto/detect/identity.hpp"

namespace kelvanto::detect {
namespace {

constexpr std::string_view kTarget = "kelvanto_detect::macos";
// How often the process list is compared for launches.
constexpr int kLaunchPollMs = 1000;

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

void signal_fd(int fd) {
  const std::uint64_t one = 1;
  // A full counter still wakes the reader; nothing is lost.
  (void)!::write(fd, &one, sizeof one);
}

// One read resets the counter to zero, so three signals since the last drain cost a single probe.
// The descriptors are non-blocking, so an empty counter cannot hang the thread.
void drain_fd(int fd) {
  std::uint64_t count = 0;
  (void)!::read(fd, &count, sizeof count);
}

}  // namespace

std::string debug_text(const DetectEvent& event) {
  return std::visit(
      Overloaded{
          [](const MicActivityChanged& e) { return fmt::format("MicActivityChanged({})", e.running); },
          [](const AppLaunched& e) {
            return fmt::format("AppLaunched {{ bundle_id: {}, pid: {} }}", log_optional(e.bundle_id), e.pid);
          },
          [](const WillSleep&) { return std::string("WillSleep"); },
          [](const DidWake&) { return std::string("DidWake"); },
      },
      event);
}

std::string debug_text(const WatcherStartError& error) {
  if (error.kind == WatcherStartError::Kind::CoreAudio) return fmt::format("CoreAudio({})", error.status);
  return fmt::format("ThreadStart({})", base::debug_quoted(error.text));
}

// Held by the Watcher, its thread and the listener callback together, so the descriptors close
// only when the last of them lets go and a late callback cannot write to a closed or reused
// number.
struct Watcher::Control {
  int stop_fd = -1;
  int wake_fd = -1;
  ~Control() {
    if (stop_fd >= 0) ::close(stop_fd);
    if (wake_fd >= 0) ::close(wake_fd);
  }
};

namespace {

// The listener's work, on the watcher thread: never waits for the scan lock.
void on_input_running_changed(WatcherShared& shared, DeviceId device) {
  // If the lock is taken, this change is dropped: no event is sent and no retry is queued.
  std::unique_lock lock(*shared.audio_probe_lock, std::try_to_lock);
  if (!lock.owns_lock()) return;
  const auto running = shared.audio->device_running(device);
  // A failed query counts as not running and is reported as false.
  const bool is_running = running && *running;
  if (is_running) refresh_mic_set(*shared.audio, *shared.workspace, shared.filter);
  (void)shared.events.send(MicActivityChanged{is_running});
}

void run_detect_watcher(std::promise<bool> handshake, std::shared_ptr<WatcherShared> shared,
                        std::shared_ptr<Watcher::Control> control, DeviceId device) {
  base::set_current_thread_name("kelvanto-detect-watcher");
  const auto status =
      shared->audio->add_running_listener(device, [control](DeviceId) { signal_fd(control->wake_fd); });
  if (status != 0) {
    base::log::warn(kTarget, "AudioObjectAddPropertyListener failed: status={}", status);
    handshake.set_value(false);
    return;
  }
  (void)shared->workspace->launched_since_last_call();
  // Released only now, so start() returns a watcher whose listener is in place. The launch list
  // fetched just before was thrown away, so applications in it give no AppLaunched.
  handshake.set_value(true);

  const int sleep_fd = shared->sleep_signals ? shared->sleep_signals->fd() : -1;
  for (;;) {
    pollfd fds[3] = {{control->stop_fd, POLLIN, 0}, {control->wake_fd, POLLIN, 0}, {sleep_fd, POLLIN, 0}};
    const int ready = ::poll(fds, sleep_fd >= 0 ? 3 : 2, kLaunchPollMs);
    // After EINTR the revents are still zero from the initialiser, so the pass does nothing and
    // polls again.
    if (ready < 0 && errno != EINTR) break;
    if (fds[0].revents & POLLIN) break;
    if (fds[1].revents & POLLIN) {
      // Drained before probing: a change during the probe then raises the counter again and gets
      // its own pass, where draining afterwards would swallow it.
      drain_fd(control->wake_fd);
      on_input_running_changed(*shared, device);
    }
    if (sleep_fd >= 0 && (fds[2].revents & POLLIN)) {
      shared->sleep_signals->dispatch([&](bool sleeping) {
        if (sleeping) {
          (void)shared->events.send(WillSleep{});
        } else {
          (void)shared->events.send(DidWake{});
        }
      });
    }
    // Reached only after a full second with no descriptor ready, so steady activity postpones
    // launch events.
    if (ready == 0) {
      for (auto& app : shared->workspace->launched_since_last_call()) {
        (void)shared->events.send(AppLaunched{std::move(app.bundle_id), app.pid});
      }
    }
  }
  shared->audio->remove_running_listener();
}

}  // namespace

std::expected<std::unique_ptr<Watcher>, WatcherStartError> Watcher::start(
    std::shared_ptr<WatcherShared> shared, DeviceId device) {
  auto control = std::make_shared<Control>();
  control->stop_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  control->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (control->stop_fd < 0 || control->wake_fd < 0) {
    return std::unexpected(
        WatcherStartError{WatcherStartError::Kind::ThreadStart, 0, std::system_category().message(errno)});
  }
  std::promise<bool> handshake;
  auto started = handshake.get_future();
  std::unique_ptr<Watcher> watcher(new Watcher);
  watcher->control_ = control;
  try {
    watcher->thread_ =
        std::thread(run_detect_watcher, std::move(handshake), std::move(shared), control, device);
  } catch (const std::system_error& e) {
    return std::unexpected(WatcherStartError{WatcherStartError::Kind::ThreadStart, 0, e.what()});
  }
  if (!started.get()) {
    watcher->thread_.join();
    return std::unexpected(
        WatcherStartError{WatcherStartError::Kind::ThreadStart, 0, "watcher thread aborted at startup"});
  }
  return watcher;
}

void Watcher::stop() {
  // A second call, or a thread that was never created, leaves nothing to join, which is why the
  // destructor can call this unconditionally.
  if (!thread_.joinable()) return;
  signal_fd(control_->stop_fd);
  thread_.join();
}

Watcher::~Watcher() {
  stop();
}

}  // namespace kelvanto::detect
