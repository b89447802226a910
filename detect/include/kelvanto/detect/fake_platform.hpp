#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "kelvanto/detect/platform.hpp"

namespace kelvanto::detect {

// A scripted sound server. Scans answer the processes set last or, with a timeline, the newest
// entry whose time has come (measured from `set_timeline`).
class FakeAudioSystem : public AudioSystem {
 public:
  using Scan = std::expected<std::vector<AudioProcess>, AudioStatus>;
  struct TimedScan {
    std::chrono::milliseconds at{0};
    Scan scan;
  };

  std::expected<std::vector<AudioProcess>, AudioStatus> processes() override;
  std::expected<DeviceId, AudioStatus> default_input_device() override;
  std::expected<bool, AudioStatus> device_running(DeviceId device) override;
  AudioStatus add_running_listener(DeviceId device, RunningListener listener) override;
  void remove_running_listener() override;

  void set_processes(Scan scan);
  void set_timeline(std::vector<TimedScan> timeline);
  void set_default_input(std::expected<DeviceId, AudioStatus> device);
  void set_running(std::expected<bool, AudioStatus> running);
  void set_listener_status(AudioStatus status);
  // Runs inside every scan, before it answers (for lock tests).
  void set_scan_hook(std::function<void()> hook);

  // Calls the listener as the server's thread would; false when none is installed.
  bool fire_listener();
  bool has_listener() const;
  // The device the listener watches.
  std::optional<DeviceId> watched_device() const;
  std::size_t scan_count() const;

 private:
  mutable std::mutex mutex_;
  Scan scan_ = std::vector<AudioProcess>{};
  std::vector<TimedScan> timeline_;
  std::chrono::steady_clock::time_point timeline_start_;
  std::expected<DeviceId, AudioStatus> default_input_ = DeviceId{1};
  std::expected<bool, AudioStatus> running_ = false;
  AudioStatus listener_status_ = 0;
  std::function<void()> scan_hook_;
  std::optional<DeviceId> watched_;
  RunningListener listener_;
  std::mutex listener_call_;
  std::size_t scans_ = 0;
};

struct FakeApp {
  std::optional<std::string> bundle_id;
  std::int32_t pid = -1;
  std::optional<std::string> name;
};

class FakeWorkspace : public Workspace {
 public:
  std::vector<RunningApp> running_applications() override;
  std::optional<std::string> bundle_id_for_pid(std::int32_t pid) override;
  std::optional<std::string> localized_name(std::string_view bundle_id) override;
  std::vector<RunningApp> launched_since_last_call() override;

  void set_apps(std::vector<FakeApp> apps);
  void push_launch(RunningApp app);

 private:
  std::mutex mutex_;
  std::vector<FakeApp> apps_;
  std::vector<RunningApp> launches_;
};

// An element tree built by hand or from JSON.
class FakeElement : public AxElement {
 public:
  std::optional<std::string> string_attribute(std::string_view name) override;
  std::shared_ptr<AxElement> element_attribute(std::string_view name) override;
  std::optional<std::vector<std::shared_ptr<AxElement>>> list_attribute(std::string_view name) override;

  std::map<std::string, std::string, std::less<>> strings;
  std::map<std::string, std::shared_ptr<AxElement>, std::less<>> elements;
  std::map<std::string, std::vector<std::shared_ptr<AxElement>>, std::less<>> lists;
};

class FakeAccessibility : public Accessibility {
 public:
  bool is_trusted() override { return trusted; }
  std::shared_ptr<AxElement> application(std::int32_t pid) override;

  bool trusted = true;
  std::map<std::int32_t, std::shared_ptr<AxElement>> applications;
};

// {"title": …, "role": …, "menu_bar": {…}, "children": […], "windows": […]}; a null entry of a list
// stands for an element that could not be had.
std::shared_ptr<FakeElement> fake_element_from_json(const nlohmann::json& value);

}  // namespace kelvanto::detect
