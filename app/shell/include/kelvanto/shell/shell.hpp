#pragma once

#include <cstdint>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <variant>
#include <vector>

#include "kelvanto/shell/command.hpp"
#include "kelvanto/shell/error.hpp"
#include "kelvanto/shell/geometry.hpp"
#include "kelvanto/shell/tray.hpp"
#include "kelvanto/shell/window_types.hpp"

namespace kelvanto::shell {

using Result = std::expected<void, Error>;

enum class RunEventKind {
  ready,           // the loop runs and the declared windows exist
  exit_requested,  // `code` holds the requested exit code
  reopen,          // the program was launched again while running
  exit,            // the loop has ended
};

struct RunEvent {
  RunEventKind kind;
  int code = 0;
};

using RunEventHandler = std::function<void(const RunEvent&)>;

enum class ActivationPolicy { regular, accessory };

// Receives every emitted event as its name and compact JSON payload (for bridges and logs).
using EventSink = std::function<void(const std::string& name, const std::string& payload_json)>;
using EventListener = std::function<void(const std::string& payload_json)>;
using ListenerId = std::uint64_t;

// What a page that holds closes is told when the user asks to close its window.
inline constexpr std::string_view kCloseRequestedEvent = "window:close_requested";

// Requests a window can be sent; the shell carries them out on its main thread.
namespace window_request {
struct Show {};
struct Hide {};
struct Unminimize {};
struct Minimize {};
struct SetFocus {};
struct SetSize {
  LogicalSize size;
};
struct SetPosition {
  LogicalPosition position;
};
// Like the user's close: window-event listeners may prevent it.
struct Close {};
}  // namespace window_request
using WindowRequest =
    std::variant<window_request::Show, window_request::Hide, window_request::Unminimize,
                 window_request::Minimize, window_request::SetFocus, window_request::SetSize,
                 window_request::SetPosition, window_request::Close>;

// The desktop shell: windows, events, the page command bridge, the tray and the run loop.
// A backend (GTK, or the headless fake) implements the virtual part; the rest is shared.
// Every method may be called from any thread unless it says otherwise.
class Shell {
 public:
  virtual ~Shell() = default;

  // Runs the loop on the calling thread until an exit request; returns the exit code.
  virtual int run(RunEventHandler on_event) = 0;
  virtual void request_exit(int code) = 0;
  // Queues `fn` to run on the main thread; never runs it inline.
  virtual void post_to_main(std::function<void()> fn) = 0;
  virtual Result set_activation_policy(ActivationPolicy policy) = 0;
  virtual std::expected<void, Error> build_window(const WindowOptions& options) = 0;
  virtual Result send_window_request(const std::string& label, WindowRequest request) = 0;
  virtual std::expected<std::shared_ptr<TrayBackend>, Error> build_tray(TrayOptions options) = 0;
  // The primary display; none before the loop runs or when the backend cannot describe it.
  virtual std::optional<Monitor> primary_monitor() const { return std::nullopt; }

  // Sends the event to every window's listeners, app-level listeners and sinks.
  // Never blocks on the main thread: window delivery is queued.
  Result emit(std::string_view event, const nlohmann::ordered_json& payload);
  ListenerId listen(std::string event, EventListener listener);
  void unlisten(ListenerId id);
  void add_event_sink(EventSink sink);

  void set_command_handler(CommandHandler handler);
  // Routes one page call: built-in page functions by their grants, everything else to the command handler.
  // `deliver_wire`, when given, takes the answers written as wire text (`Resolver::answer_wire`);
  // `deliver_slice`, when given, takes every answer instead, large ones in slices as they are written.
  void dispatch_call(std::string window_label, std::string name, std::string args_json,
                     Resolver::Deliver deliver, Resolver::DeliverWire deliver_wire = nullptr,
                     Resolver::DeliverSlice deliver_slice = nullptr);

  std::optional<WindowSnapshot> window(std::string_view label) const;
  std::vector<WindowSnapshot> windows() const;
  void on_window_event(const std::string& label, WindowEventHandler handler);

  std::optional<std::filesystem::path> resource_dir() const;
  void set_resource_dir(std::filesystem::path dir);

  bool manage_erased(std::type_index type, std::shared_ptr<void> value);
  std::shared_ptr<void> try_state_erased(std::type_index type) const;

 protected:
  // Delivers an event to the pages of every window (called by `emit`).
  virtual void deliver_to_windows(const std::string& name, const std::string& payload_json) = 0;
  // Delivers an event to the page of one window only.
  virtual void deliver_to_window(const std::string& label, const std::string& name,
                                 const std::string& payload_json) = 0;

  // For backends: the window table kept in step with the real windows.
  void record_window(WindowSnapshot snapshot);
  void update_window(const std::string& label, const std::function<void(WindowSnapshot&)>& change);
  void forget_window(const std::string& label);
  // Runs the label's listeners; returns true when one of them prevented a close. A close of a
  // window whose page holds closes is prevented and told to that page alone, as
  // `kCloseRequestedEvent`, without the listeners.
  bool dispatch_window_event(const std::string& label, WindowEventKind kind);

 private:
  std::optional<Reply> builtin_reply(const std::string& window_label, const std::string& name,
                                     const std::string& args_json);

  mutable std::mutex mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> managed_;
  std::map<ListenerId, std::pair<std::string, EventListener>> listeners_;
  ListenerId next_listener_ = 1;
  std::vector<EventSink> sinks_;
  CommandHandler command_handler_;
  std::map<std::string, WindowSnapshot, std::less<>> windows_;
  std::map<std::string, std::vector<WindowEventHandler>, std::less<>> window_listeners_;
  std::set<std::string, std::less<>> close_holders_;
  std::optional<std::filesystem::path> resource_dir_;
};

class AppHandle;
class WeakAppHandle;

// A handle on one window by label; requests fail with `window_not_found` once it is gone.
class Window {
 public:
  Window(std::shared_ptr<Shell> shell, std::string label)
      : shell_(std::move(shell)), label_(std::move(label)) {}

  const std::string& label() const { return label_; }
  Result show() const { return shell_->send_window_request(label_, window_request::Show{}); }
  Result hide() const { return shell_->send_window_request(label_, window_request::Hide{}); }
  Result unminimize() const { return shell_->send_window_request(label_, window_request::Unminimize{}); }
  Result minimize() const { return shell_->send_window_request(label_, window_request::Minimize{}); }
  Result set_focus() const { return shell_->send_window_request(label_, window_request::SetFocus{}); }
  Result set_size(LogicalSize size) const {
    return shell_->send_window_request(label_, window_request::SetSize{size});
  }
  Result set_position(LogicalPosition position) const {
    return shell_->send_window_request(label_, window_request::SetPosition{position});
  }
  Result close() const { return shell_->send_window_request(label_, window_request::Close{}); }
  std::optional<WindowSnapshot> snapshot() const { return shell_->window(label_); }
  std::optional<Monitor> current_monitor() const;
  void on_window_event(WindowEventHandler handler) const {
    shell_->on_window_event(label_, std::move(handler));
  }

 private:
  std::shared_ptr<Shell> shell_;
  std::string label_;
};

// The application handle: cheap to copy, shared by every part of the program.
class AppHandle {
 public:
  explicit AppHandle(std::shared_ptr<Shell> shell) : shell_(std::move(shell)) {}

  Shell& shell() const { return *shell_; }

  // Registers a value once per type; a second registration is refused (false).
  template <class T>
  bool manage(std::shared_ptr<T> value) const {
    return shell_->manage_erased(typeid(T), std::move(value));
  }
  // Null before registration.
  template <class T>
  std::shared_ptr<T> try_state() const {
    return std::static_pointer_cast<T>(shell_->try_state_erased(typeid(T)));
  }
  // For lookups where a missing value is a programming error.
  template <class T>
  std::shared_ptr<T> state() const {
    auto value = try_state<T>();
    if (!value) std::abort();
    return value;
  }

  Result emit(std::string_view event, const nlohmann::ordered_json& payload) const {
    return shell_->emit(event, payload);
  }
  ListenerId listen(std::string event, EventListener listener) const {
    return shell_->listen(std::move(event), std::move(listener));
  }
  void unlisten(ListenerId id) const { shell_->unlisten(id); }

  std::optional<Window> webview_window(std::string_view label) const;
  std::expected<Window, Error> build_window(const WindowOptions& options) const;

  int run(RunEventHandler on_event) const { return shell_->run(std::move(on_event)); }
  void request_exit(int code) const { shell_->request_exit(code); }
  Result set_activation_policy(ActivationPolicy policy) const {
    return shell_->set_activation_policy(policy);
  }
  std::optional<std::filesystem::path> resource_dir() const { return shell_->resource_dir(); }
  std::optional<Monitor> primary_monitor() const { return shell_->primary_monitor(); }
  void post_to_main(std::function<void()> fn) const { shell_->post_to_main(std::move(fn)); }

  std::expected<Tray, Error> build_tray(TrayOptions options) const;
  void set_command_handler(CommandHandler handler) const { shell_->set_command_handler(std::move(handler)); }

  // For callbacks the shell itself keeps (menu and window listeners): a strong handle there would
  // keep the shell alive forever.
  WeakAppHandle weak() const;

 private:
  std::shared_ptr<Shell> shell_;
};

// An application handle that does not keep the shell alive.
class WeakAppHandle {
 public:
  explicit WeakAppHandle(const std::shared_ptr<Shell>& shell) : shell_(shell) {}

  // Empty once the shell is gone.
  std::optional<AppHandle> lock() const {
    auto shell = shell_.lock();
    if (!shell) return std::nullopt;
    return AppHandle(std::move(shell));
  }

 private:
  std::weak_ptr<Shell> shell_;
};

inline WeakAppHandle AppHandle::weak() const {
  return WeakAppHandle(shell_);
}

}  // namespace kelvanto::shell
