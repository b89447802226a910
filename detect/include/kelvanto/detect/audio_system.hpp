#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kelvanto::detect {

// A failure of the sound server, as a signed status (negative for ours, the server's code otherwise).
using AudioStatus = std::int32_t;
using DeviceId = std::uint32_t;

// One client of the sound server as one scan saw it. A member is absent when its read failed.
struct AudioProcess {
  std::optional<bool> running_input;
  std::optional<bool> running_output;
  std::optional<std::int32_t> pid;
  // The client's own identifier (mapped to the detector's names); may be present and empty.
  std::optional<std::string> bundle_id;
};

// Called when the watched device's running state may have changed. It runs on the backend's own
// thread and must return at once: waiting there for the backend deadlocks it.
using RunningListener = std::function<void(DeviceId)>;

// The sound server's clients, its default input and that input's running state. Calls may come
// from several threads; each answers from one consistent snapshot of the server.
class AudioSystem {
 public:
  virtual ~AudioSystem() = default;

  virtual std::expected<std::vector<AudioProcess>, AudioStatus> processes() = 0;
  virtual std::expected<DeviceId, AudioStatus> default_input_device() = 0;
  virtual std::expected<bool, AudioStatus> device_running(DeviceId device) = 0;
  // One listener at a time; 0 on success. Removing it waits for a call in progress.
  virtual AudioStatus add_running_listener(DeviceId device, RunningListener listener) = 0;
  virtual void remove_running_listener() = 0;
};

}  // namespace kelvanto::detect
