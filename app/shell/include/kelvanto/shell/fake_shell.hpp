#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "kelvanto/shell/shell.hpp"

namespace kelvanto::shell {

// A headless shell: nothing is shown; windows, events and the tray are recorded for tests and the harness.
// Window requests apply at once; posted functions wait in a main-thread queue that `run` or `run_pending`
// drains.
class FakeShell : public Shell {
 public:
  struct EmittedEvent {
    std::string name;
    std::string payload_json;
    friend bool operator==(const EmittedEvent&, const EmittedEvent&) = default;
  };

  struct TrayItemRecord {
    std::string id;  // empty for a separator
    std::string text;
    bool enabled = false;
    bool separator = false;
  };

  struct IconChange {
    std::chrono::steady_clock::time_point at;
    std::string png;
  };

  struct TrayRecord {
    std::string id;
    std::string tooltip;
    std::vector<TrayItemRecord> items;
    std::vector<IconChange> icons;
  };

  // Registers the headless dialogs.
  FakeShell();

  // What `run` and the window table treat as the display.
  void set_monitor(Monitor monitor);

  int run(RunEventHandler on_event) override;
  void request_exit(int code) override;
  void post_to_main(std::function<void()> fn) override;
  Result set_activation_policy(ActivationPolicy policy) override;
  std::expected<void, Error> build_window(const WindowOptions& options) override;
  Result send_window_request(const std::string& label, WindowRequest request) override;
  std::expected<std::shared_ptr<TrayBackend>, Error> build_tray(TrayOptions options) override;
  std::optional<Monitor> primary_monitor() const override;

  // Runs the queued main-thread functions (and any they queue); returns how many ran.
  std::size_t run_pending();

  // A page call from `window_label`, answered through the command bridge.
  std::future<Reply> invoke(const std::string& window_label, const std::string& name,
                            const std::string& args_json);
  // The user clicks the window's close button; returns true when the close was vetoed.
  bool request_close(const std::string& label);
  // The user picks a tray menu entry; the handler runs on the calling thread.
  void click_tray(const std::string& item_id);
  // The program is launched a second time.
  void reopen();
  // When false, building a tray fails as on a desktop without an indicator host.
  void set_tray_available(bool available);

  std::vector<EmittedEvent> emitted() const;
  std::optional<TrayRecord> tray() const;
  ActivationPolicy activation_policy() const;
  // Window requests in order, as "<label>: <request>" ("main: hide").
  std::vector<std::string> window_log() const;
  // Events delivered to one window's page only, in order.
  std::vector<std::pair<std::string, EmittedEvent>> window_events() const;

 protected:
  void deliver_to_windows(const std::string& name, const std::string& payload_json) override;
  void deliver_to_window(const std::string& label, const std::string& name,
                         const std::string& payload_json) override;

 private:
  class FakeTray;
  void deliver_run_event(const RunEvent& event);

  mutable std::mutex fake_mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  std::optional<int> exit_code_;
  bool running_ = false;
  RunEventHandler on_event_;
  Monitor monitor_{{1920, 1080}, {0, 0}, 1.0};
  std::vector<EmittedEvent> emitted_;
  std::vector<std::string> window_log_;
  std::vector<std::pair<std::string, EmittedEvent>> window_events_;
  std::optional<TrayRecord> tray_;
  MenuHandler tray_handler_;
  bool tray_available_ = true;
  ActivationPolicy policy_ = ActivationPolicy::regular;
};

}  // namespace kelvanto::shell
