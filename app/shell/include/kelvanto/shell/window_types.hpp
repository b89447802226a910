#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "kelvanto/shell/geometry.hpp"

namespace kelvanto::shell {

// How a web view window is created. `page` is a path of the packaged front end ("index.html").
struct WindowOptions {
  std::string label;
  std::string page;
  std::string title;
  LogicalSize inner_size{800, 600};
  std::optional<LogicalSize> min_size;
  // Absent: centred on the screen when `centered`, else where the window manager puts it.
  std::optional<LogicalPosition> position;
  bool centered = false;
  bool visible = true;
  bool focused = true;
  bool resizable = true;
  bool decorations = true;
  bool always_on_top = false;
  bool accepts_focus = true;
};

// What the shell knows of a window; queries read it without touching the main thread.
struct WindowSnapshot {
  std::string label;
  std::string title;
  std::string page;
  bool visible = false;
  bool minimized = false;
  bool focused = false;
  LogicalSize inner_size;
  LogicalPosition position;
  std::optional<Monitor> monitor;
};

enum class WindowEventKind { close_requested, destroyed, focused, unfocused, resized, moved };

// Handed to window-event listeners. On `close_requested` a listener may veto the close.
class WindowEvent {
 public:
  WindowEvent(WindowEventKind kind, std::string label, std::shared_ptr<bool> close_prevented = nullptr)
      : kind_(kind), label_(std::move(label)), close_prevented_(std::move(close_prevented)) {}

  WindowEventKind kind() const { return kind_; }
  const std::string& label() const { return label_; }
  void prevent_close() const {
    if (close_prevented_) *close_prevented_ = true;
  }

 private:
  WindowEventKind kind_;
  std::string label_;
  std::shared_ptr<bool> close_prevented_;
};

using WindowEventHandler = std::function<void(const WindowEvent&)>;

}  // namespace kelvanto::shell
