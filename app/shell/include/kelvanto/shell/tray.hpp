#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "kelvanto/shell/error.hpp"

namespace kelvanto::shell {

// A menu entry whose text and enabled state can change later, from any thread.
// The shell that shows it applies each change on its main thread.
class MenuItem {
 public:
  MenuItem(std::string id, std::string text, bool enabled);

  const std::string& id() const;
  std::string text() const;
  bool enabled() const;
  void set_text(std::string text) const;
  void set_enabled(bool enabled) const;

  // For shells: called after every change.
  void observe(std::function<void(const MenuItem&)> observer) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

struct Separator {};

using MenuEntry = std::variant<MenuItem, Separator>;

using MenuHandler = std::function<void(const std::string& item_id)>;

struct TrayOptions {
  std::string id;
  std::vector<MenuEntry> menu;
  std::string tooltip;
  std::string png;
  // Macs tint template images; elsewhere it has no meaning and is ignored.
  bool icon_is_template = false;
  MenuHandler on_menu;
};

// A shell's tray icon; changes are carried out on the main thread.
class TrayBackend {
 public:
  virtual ~TrayBackend() = default;
  virtual std::expected<void, Error> set_icon(std::string png, bool is_template) = 0;
  virtual std::expected<void, Error> set_tooltip(std::string text) = 0;
};

class Tray {
 public:
  explicit Tray(std::shared_ptr<TrayBackend> backend) : backend_(std::move(backend)) {}

  std::expected<void, Error> set_icon(std::string png, bool is_template) const {
    return backend_->set_icon(std::move(png), is_template);
  }
  std::expected<void, Error> set_tooltip(std::string text) const {
    return backend_->set_tooltip(std::move(text));
  }

 private:
  std::shared_ptr<TrayBackend> backend_;
};

// True when `bytes` start with the PNG signature.
bool looks_like_png(std::string_view bytes);

}  // namespace kelvanto::shell
