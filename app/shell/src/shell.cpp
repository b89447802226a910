/*
 * Holds what the shells have in common: events, page calls, window snapshots, managed values and
 * the vetoing of closes. A page call enters at dispatch_call and is answered by builtin_reply or
 * by the one command handler; window events enter at dispatch_window_event, whose result decides
 * whether a close goes ahead. mutex_ guards the tables, and callbacks are copied out and called
 * without it because they may call back in. The change given to update_window is the exception and
 * runs under the lock.
 */
#include "kelvanto/shell/shell.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "kelvanto/base/log.hpp"
#include "kelvanto/shell/app_config.hpp"

namespace kelvanto::shell {
namespace {

// "meeting:end" passes; an empty name, or one with a blank, a dot or a letter outside ASCII, does
// not.
bool valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '/' || c == ':' || c == '_';
  });
}

// Invalid UTF-8 in a payload is replaced rather than thrown.
std::string compact(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace

// Sinks are called first, then the listeners of exactly this name, then the windows get it, all
// before emit returns. A bad name is refused before anyone hears of it.
Result Shell::emit(std::string_view event, const nlohmann::ordered_json& payload) {
  if (!valid_event_name(event)) return std::unexpected(Error::invalid_event_name);
  const std::string name(event);
  const std::string payload_json = compact(payload);
  std::vector<EventSink> sinks;
  std::vector<EventListener> listeners;
  {
    std::lock_guard lock(mutex_);
    // The copies let a callback listen, unlisten or emit again. They also mean that a listener
    // removed while an emit is under way may still be called by it.
    sinks = sinks_;
    for (const auto& [id, entry] : listeners_) {
      if (entry.first == name) listeners.push_back(entry.second);
    }
  }
  for (const auto& sink : sinks) sink(name, payload_json);
  for (const auto& listener : listeners) listener(payload_json);
  deliver_to_windows(name, payload_json);
  return {};
}

ListenerId Shell::listen(std::string event, EventListener listener) {
  std::lock_guard lock(mutex_);
  // Ids count up and are not handed out again, so a late unlisten with an old id cannot remove
  // another listener.
  const ListenerId id = next_listener_++;
  listeners_.emplace(id, std::make_pair(std::move(event), std::move(listener)));
  return id;
}

void Shell::unlisten(ListenerId id) {
  std::lock_guard lock(mutex_);
  listeners_.erase(id);
}

void Shell::add_event_sink(EventSink sink) {
  std::lock_guard lock(mutex_);
  sinks_.push_back(std::move(sink));
}

// Replaces the handler set before; a call already on its way goes on with the copy it took.
void Shell::set_command_handler(CommandHandler handler) {
  std::lock_guard lock(mutex_);
  command_handler_ = std::move(handler);
}

void Shell::dispatch_call(std::string window_label, std::string name, std::string args_json,
                          Resolver::Deliver deliver, Resolver::DeliverWire deliver_wire,
                          Resolver::DeliverSlice deliver_slice) {
  Resolver resolver(name, std::move(deliver), std::move(deliver_wire), std::move(deliver_slice));
  if (is_builtin_page_function(name)) {
    if (auto reply = builtin_reply(window_label, name, args_json)) {
      resolver.answer(std::move(*reply));
    }
    return;
  }
  CommandHandler handler;
  {
    std::lock_guard lock(mutex_);
    handler = command_handler_;
  }
  // Built before the call below, which moves name away.
  const std::string not_found = fmt::format("Command {} not found", name);
  // False from the handler means it does not know the command. Should it have answered all the
  // same, the resolver drops this rejection.
  if (!handler || !handler(Call{std::move(name), std::move(args_json), std::move(window_label), resolver})) {
    resolver.reject(not_found);
  }
}

std::optional<Reply> Shell::builtin_reply(const std::string& window_label, const std::string& name,
                                          const std::string& args_json) {
  // Comes before everything else, so a function that is not granted is refused without its
  // arguments being parsed.
  if (!builtin_page_function_granted(window_label, name)) {
    // "plugin:window|hide" reads "window.hide not allowed".
    std::string shown = name.substr(name.find(':') + 1);
    std::replace(shown.begin(), shown.end(), '|', '.');
    return std::unexpected(fmt::format("{} not allowed", shown));
  }
  if (name == "plugin:app|name") return nlohmann::ordered_json(kProductName);
  if (name == "plugin:app|version") return nlohmann::ordered_json(kVersion);
  if (name == "plugin:app|identifier") return nlohmann::ordered_json(kIdentifier);
  if (name == "plugin:window|hold_close") {
    const auto args = nlohmann::ordered_json::parse(args_json, nullptr, false);
    // Parsing does not throw: broken JSON fails is_object and gets the same message as a missing
    // flag.
    if (!args.is_object() || !args.contains("held") || !args["held"].is_boolean()) {
      return std::unexpected(std::string("invalid args for plugin:window|hold_close: missing held flag"));
    }
    const bool held = args["held"].get<bool>();
    {
      std::lock_guard lock(mutex_);
      if (held) {
        // A set of labels and not a count, so a window that holds twice is let go by a single
        // release.
        close_holders_.insert(window_label);
      } else {
        close_holders_.erase(window_label);
      }
    }
    base::log::debug("kelvanto::shell", "window {} {} its closes", window_label, held ? "holds" : "lets go");
    // A null value is a success with nothing to tell.
    return nlohmann::ordered_json();
  }
  if (name == "plugin:event|emit") {
    const auto args = nlohmann::ordered_json::parse(args_json, nullptr, false);
    if (!args.is_object() || !args.contains("event") || !args["event"].is_string()) {
      return std::unexpected(std::string("invalid args for plugin:event|emit: missing event name"));
    }
    // An event sent without a payload reaches its listeners as null.
    const auto payload = args.contains("payload") ? args["payload"] : nlohmann::ordered_json();
    if (auto sent = emit(args["event"].get<std::string>(), payload); !sent) {
      return std::unexpected(std::string(message(sent.error())));
    }
    return nlohmann::ordered_json();
  }
  // The functions from here on describe the calling window and need its snapshot; the ones above
  // answer even if the window is not recorded.
  const auto snapshot = window(window_label);
  if (!snapshot) return std::unexpected(std::string(message(Error::window_not_found)));
  if (name == "plugin:window|title") return nlohmann::ordered_json(snapshot->title);
  if (name == "plugin:window|is_visible") return nlohmann::ordered_json(snapshot->visible);
  if (name == "plugin:window|is_minimized") return nlohmann::ordered_json(snapshot->minimized);
  if (name == "plugin:window|is_focused") return nlohmann::ordered_json(snapshot->focused);
  if (name == "plugin:window|inner_size") {
    return nlohmann::ordered_json{{"width", snapshot->inner_size.width},
                                  {"height", snapshot->inner_size.height}};
  }
  // A window with no known monitor reports a scale of 1.
  if (name == "plugin:window|scale_factor")
    return nlohmann::ordered_json(snapshot->monitor ? snapshot->monitor->scale : 1.0);
  // Reached by a name that is granted but has no branch above, so a new entry in kGranted needs
  // one here.
  return std::unexpected(fmt::format("Command {} not found", name));
}

// Gives a copy, which later changes to the window do not reach.
std::optional<WindowSnapshot> Shell::window(std::string_view label) const {
  std::lock_guard lock(mutex_);
  const auto it = windows_.find(label);
  if (it == windows_.end()) return std::nullopt;
  return it->second;
}

std::vector<WindowSnapshot> Shell::windows() const {
  std::lock_guard lock(mutex_);
  std::vector<WindowSnapshot> all;
  for (const auto& [label, snapshot] : windows_) all.push_back(snapshot);
  return all;
}

// The window need not exist yet, as handlers are kept by label. They last until forget_window
// drops them.
void Shell::on_window_event(const std::string& label, WindowEventHandler handler) {
  std::lock_guard lock(mutex_);
  window_listeners_[label].push_back(std::move(handler));
}

std::optional<std::filesystem::path> Shell::resource_dir() const {
  std::lock_guard lock(mutex_);
  return resource_dir_;
}

void Shell::set_resource_dir(std::filesystem::path dir) {
  std::lock_guard lock(mutex_);
  resource_dir_ = std::move(dir);
}

// Returns false and keeps the earlier value when the type is already managed.
bool Shell::manage_erased(std::type_index type, std::shared_ptr<void> value) {
  std::lock_guard lock(mutex_);
  return managed_.emplace(type, std::move(value)).second;
}

std::shared_ptr<void> Shell::try_state_erased(std::type_index type) const {
  std::lock_guard lock(mutex_);
  const auto it = managed_.find(type);
  return it == managed_.end() ? nullptr : it->second;
}

void Shell::record_window(WindowSnapshot snapshot) {
  std::lock_guard lock(mutex_);
  // Copied first because the call below moves the snapshot, and the label must not be read from it
  // after that.
  auto label = snapshot.label;
  windows_.insert_or_assign(std::move(label), std::move(snapshot));
}

// Does nothing for an unknown label, so a change that arrives after the window is gone is dropped.
void Shell::update_window(const std::string& label, const std::function<void(WindowSnapshot&)>& change) {
  std::lock_guard lock(mutex_);
  if (const auto it = windows_.find(label); it != windows_.end()) change(it->second);
}

// Clears the hold and the listeners too, so a later window with the same label starts without
// them.
void Shell::forget_window(const std::string& label) {
  std::lock_guard lock(mutex_);
  windows_.erase(label);
  window_listeners_.erase(label);
  close_holders_.erase(label);
}

// True means the close was vetoed or held and the window has to stay; for other kinds of event the
// result is false.
bool Shell::dispatch_window_event(const std::string& label, WindowEventKind kind) {
  std::vector<WindowEventHandler> handlers;
  bool held = false;
  {
    std::lock_guard lock(mutex_);
    if (const auto it = window_listeners_.find(label); it != window_listeners_.end()) handlers = it->second;
    held = kind == WindowEventKind::close_requested && close_holders_.contains(label);
  }
  // While its page holds the closes, the page is told and the listeners are not asked. The close
  // is refused at once, without waiting for the page.
  if (held) {
    deliver_to_window(label, std::string(kCloseRequestedEvent), "null");
    return true;
  }
  auto prevented = std::make_shared<bool>(false);
  // Without the flag prevent_close does nothing, so a veto counts on close_requested alone.
  const WindowEvent event(kind, label, kind == WindowEventKind::close_requested ? prevented : nullptr);
  // One veto does not stop the round: the remaining handlers still hear the event.
  for (const auto& handler : handlers) handler(event);
  return *prevented;
}

// Looked up anew on each call. Empty both when the window is gone and when its monitor is not
// known.
std::optional<Monitor> Window::current_monitor() const {
  const auto snapshot = shell_->window(label_);
  return snapshot ? snapshot->monitor : std::nullopt;
}

// The Window keeps the shell and a label, not the snapshot, so it can outlast the window it names.
std::optional<Window> AppHandle::webview_window(std::string_view label) const {
  if (!shell_->window(label)) return std::nullopt;
  return Window(shell_, std::string(label));
}

std::expected<Window, Error> AppHandle::build_window(const WindowOptions& options) const {
  if (auto built = shell_->build_window(options); !built) return std::unexpected(built.error());
  return Window(shell_, options.label);
}

std::expected<Tray, Error> AppHandle::build_tray(TrayOptions options) const {
  auto backend = shell_->build_tray(std::move(options));
  if (!backend) return std::unexpected(backend.error());
  // The Tray shares ownership of the backend, so its copies can go on changing the same icon.
  return Tray(std::move(*backend));
}

}  // namespace kelvanto::shell
