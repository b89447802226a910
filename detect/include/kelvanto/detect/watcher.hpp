#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include "kelvanto/base/channel.hpp"
#include "kelvanto/detect/audio_system.hpp"
#include "kelvanto/detect/mic_set.hpp"
#include "kelvanto/detect/workspace.hpp"

namespace kelvanto::detect {

struct MicActivityChanged {
  bool running = false;
  friend bool operator==(const MicActivityChanged&, const MicActivityChanged&) = default;
};
struct AppLaunched {
  std::optional<std::string> bundle_id;
  std::int32_t pid = -1;
  friend bool operator==(const AppLaunched&, const AppLaunched&) = default;
};
struct WillSleep {
  friend bool operator==(const WillSleep&, const WillSleep&) = default;
};
struct DidWake {
  friend bool operator==(const DidWake&, const DidWake&) = default;
};
using DetectEvent = std::variant<MicActivityChanged, AppLaunched, WillSleep, DidWake>;

// "MicActivityChanged(true)", "AppLaunched { bundle_id: Some(\"…\"), pid: 42 }", "WillSleep".
std::string debug_text(const DetectEvent& event);

// Sleep and wake of the machine, reported by the system (logind on Linux). `fd` becomes readable
// when `dispatch` has something to deliver; dispatch never blocks.
class SleepSignals {
 public:
  virtual ~SleepSignals() = default;
  virtual int fd() const = 0;
  // Calls `on_sleep(true)` before a sleep and `on_sleep(false)` after a wake.
  virtual void dispatch(const std::function<void(bool)>& on_sleep) = 0;
};

// What the watcher thread, its listener and the loop share.
struct WatcherShared {
  base::Sender<DetectEvent> events;
  MicSetFilter filter;
  std::shared_ptr<std::mutex> audio_probe_lock;
  std::shared_ptr<AudioSystem> audio;
  std::shared_ptr<Workspace> workspace;
  // May be null: no sleep and wake events.
  std::shared_ptr<SleepSignals> sleep_signals;
};

struct WatcherStartError {
  enum class Kind { CoreAudio, ThreadStart } kind = Kind::ThreadStart;
  AudioStatus status = 0;
  std::string text;
};
// CoreAudio(-1) or ThreadStart("…").
std::string debug_text(const WatcherStartError& error);

// The thread "kelvanto-detect-watcher": a poll loop woken by the running listener on the watched
// device, by sleep signals and once a second for launched processes, and stopped by an eventfd.
// Destruction stops and joins it; after that the listener no longer fires.
class Watcher {
 public:
  ~Watcher();
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  // Starts the thread and waits for its start-up handshake. The caller holds the audio probe lock.
  static std::expected<std::unique_ptr<Watcher>, WatcherStartError> start(
      std::shared_ptr<WatcherShared> shared, DeviceId device);
  void stop();

  struct Control;

 private:
  Watcher() = default;
  std::shared_ptr<Control> control_;
  std::thread thread_;
};

}  // namespace kelvanto::detect
