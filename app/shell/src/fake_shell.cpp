/*
 * Plays a shell in memory, without a display: windows are snapshots kept by the base class, the
 * tray is a record, and window requests and sent events are logged so that they can be read back.
 * Posted work goes through one queue, drained by run on its thread or by run_pending on the
 * caller's. fake_mutex_ guards this class's own fields and is released before queued functions and
 * handlers are called, since those may call back into the shell.
 */
#include "kelvanto/shell/fake_shell.hpp"

#include <fmt/format.h>

#include "kelvanto/shell/dialogs.hpp"

namespace kelvanto::shell {

FakeShell::FakeShell() {
  // Registered under the interface type, so code that looks up Dialogs finds the headless ones.
  // manage_erased keeps the first value of a type, so these cannot be replaced by managing another
  // later.
  manage_erased(typeid(Dialogs), std::make_shared<HeadlessDialogs>());
}

// Writes icon and tooltip changes into the shell's tray record. It holds a plain reference, so the
// shell must outlive each Tray that uses this backend.
class FakeShell::FakeTray : public TrayBackend {
 public:
  explicit FakeTray(FakeShell& shell) : shell_(shell) {}

  std::expected<void, Error> set_icon(std::string png, bool /*is_template*/) override {
    if (!looks_like_png(png)) return std::unexpected(Error::icon_invalid);
    std::lock_guard lock(shell_.fake_mutex_);
    // Appended with its time rather than replaced, so the record shows the whole course of icons,
    // beginning with the one the tray was built with.
    if (shell_.tray_) shell_.tray_->icons.push_back({std::chrono::steady_clock::now(), std::move(png)});
    return {};
  }

  std::expected<void, Error> set_tooltip(std::string text) override {
    std::lock_guard lock(shell_.fake_mutex_);
    if (shell_.tray_) shell_.tray_->tooltip = std::move(text);
    return {};
  }

 private:
  FakeShell& shell_;
};

namespace {

// Gives the text of a request in the window log, where a Show for "main" reads "main: show". There
// is no catch-all overload, so a new kind of request does not compile until it is named here.
struct RequestName {
  std::string operator()(const window_request::Show&) const { return "show"; }
  std::string operator()(const window_request::Hide&) const { return "hide"; }
  std::string operator()(const window_request::Unminimize&) const { return "unminimize"; }
  std::string operator()(const window_request::Minimize&) const { return "minimize"; }
  std::string operator()(const window_request::SetFocus&) const { return "set_focus"; }
  std::string operator()(const window_request::SetSize& r) const {
    return fmt::format("set_size {}x{}", r.size.width, r.size.height);
  }
  std::string operator()(const window_request::SetPosition& r) const {
    return fmt::format("set_position {},{}", r.position.x, r.position.y);
  }
  std::string operator()(const window_request::Close&) const { return "close"; }
};

}  // namespace

std::optional<Monitor> FakeShell::primary_monitor() const {
  std::lock_guard lock(fake_mutex_);
  return monitor_;
}

void FakeShell::set_monitor(Monitor monitor) {
  std::lock_guard lock(fake_mutex_);
  monitor_ = monitor;
}

// Delivers ready, works through the queue until an exit code is set, then delivers exit and
// returns that code. It blocks, so request_exit must come from a handler, a queued function or
// another thread. A call made while another is running returns 1 at once and drops its handler.
int FakeShell::run(RunEventHandler on_event) {
  {
    std::lock_guard lock(fake_mutex_);
    if (running_) return 1;
    running_ = true;
    on_event_ = std::move(on_event);
  }
  deliver_run_event({RunEventKind::ready});
  int code = 0;
  for (;;) {
    run_pending();
    std::unique_lock lock(fake_mutex_);
    // The condition is tested under the lock, so work posted after run_pending returned and before
    // this wait is not missed.
    wake_.wait(lock, [&] { return !queue_.empty() || exit_code_.has_value(); });
    // An exit code alone does not end the loop: functions still in the queue are run first.
    if (queue_.empty() && exit_code_) {
      code = *exit_code_;
      break;
    }
  }
  deliver_run_event({RunEventKind::exit, code});
  std::lock_guard lock(fake_mutex_);
  running_ = false;
  return code;
}

// Works on a copy of the handler, which can therefore post work or request an exit without meeting
// a held lock.
void FakeShell::deliver_run_event(const RunEvent& event) {
  RunEventHandler handler;
  {
    std::lock_guard lock(fake_mutex_);
    handler = on_event_;
  }
  if (handler) handler(event);
}

// Goes through the queue, so work posted earlier runs before exit_requested is delivered. The
// first code stays: with 0 and then 3 queued, both events go out but run returns 0.
void FakeShell::request_exit(int code) {
  post_to_main([this, code] {
    deliver_run_event({RunEventKind::exit_requested, code});
    std::lock_guard lock(fake_mutex_);
    if (!exit_code_) exit_code_ = code;
    wake_.notify_all();
  });
}

void FakeShell::post_to_main(std::function<void()> fn) {
  std::lock_guard lock(fake_mutex_);
  queue_.push_back(std::move(fn));
  wake_.notify_all();
}

// Takes one function at a time and calls it unlocked, so a function may post more work. That work
// is run and counted in this same call, which returns once the queue is empty.
std::size_t FakeShell::run_pending() {
  std::size_t ran = 0;
  for (;;) {
    std::function<void()> fn;
    {
      std::lock_guard lock(fake_mutex_);
      if (queue_.empty()) return ran;
      fn = std::move(queue_.front());
      queue_.pop_front();
    }
    fn();
    ++ran;
  }
}

Result FakeShell::set_activation_policy(ActivationPolicy policy) {
  std::lock_guard lock(fake_mutex_);
  policy_ = policy;
  return {};
}

std::expected<void, Error> FakeShell::build_window(const WindowOptions& options) {
  if (window(options.label)) return std::unexpected(Error::window_label_taken);
  Monitor monitor;
  {
    std::lock_guard lock(fake_mutex_);
    monitor = monitor_;
    window_log_.push_back(fmt::format("{}: build {}", options.label, options.page));
  }
  WindowSnapshot snapshot;
  snapshot.label = options.label;
  snapshot.title = options.title;
  snapshot.page = options.page;
  snapshot.visible = options.visible;
  // A window built hidden does not have the focus, whatever the options ask for.
  snapshot.focused = options.visible && options.focused;
  snapshot.inner_size = options.inner_size;
  snapshot.monitor = monitor;
  if (options.position) {
    snapshot.position = *options.position;
  } else if (options.centered) {
    // The monitor's size is divided by its scale to get the units of the window's size. A monitor
    // 2880 wide at scale 2 counts as 1440, so a window 900 wide lands at x = (1440 - 900) / 2 =
    // 270.
    snapshot.position = {(monitor.size.width / monitor.scale - options.inner_size.width) / 2,
                         (monitor.size.height / monitor.scale - options.inner_size.height) / 2};
  }
  record_window(std::move(snapshot));
  return {};
}

Result FakeShell::send_window_request(const std::string& label, WindowRequest request) {
  if (!window(label)) return std::unexpected(Error::window_not_found);
  {
    std::lock_guard lock(fake_mutex_);
    window_log_.push_back(fmt::format("{}: {}", label, std::visit(RequestName{}, request)));
  }
  if (std::holds_alternative<window_request::Close>(request)) {
    // As the user's close: listeners may veto it.
    if (!dispatch_window_event(label, WindowEventKind::close_requested)) {
      // Reached when neither a listener nor the page kept the window open. The order matters:
      // forget_window drops the listeners, so destroyed has to reach them first.
      dispatch_window_event(label, WindowEventKind::destroyed);
      forget_window(label);
    }
    // A vetoed close counts as success too; request_close looks at whether the window is still
    // there to tell the two apart.
    return {};
  }
  // The change runs while the base class holds its lock, so it keeps to the snapshot and calls no
  // other shell method.
  update_window(label, [&](WindowSnapshot& w) {
    std::visit(
        [&](const auto& r) {
          using R = std::decay_t<decltype(r)>;
          if constexpr (std::is_same_v<R, window_request::Show>) w.visible = true;
          if constexpr (std::is_same_v<R, window_request::Hide>) w.visible = w.focused = false;
          if constexpr (std::is_same_v<R, window_request::Unminimize>) w.minimized = false;
          if constexpr (std::is_same_v<R, window_request::Minimize>) w.minimized = true, w.focused = false;
          // Focus needs a window that is visible and not minimized; for others the request
          // succeeds but leaves the flag false.
          if constexpr (std::is_same_v<R, window_request::SetFocus>) w.focused = w.visible && !w.minimized;
          if constexpr (std::is_same_v<R, window_request::SetSize>) w.inner_size = r.size;
          if constexpr (std::is_same_v<R, window_request::SetPosition>) w.position = r.position;
        },
        request);
  });
  return {};
}

// Holds one tray at a time, so a second build fails with tray_id_taken whatever id it brings.
// Nothing is recorded when a build fails.
std::expected<std::shared_ptr<TrayBackend>, Error> FakeShell::build_tray(TrayOptions options) {
  if (!looks_like_png(options.png)) return std::unexpected(Error::icon_invalid);
  std::lock_guard lock(fake_mutex_);
  if (!tray_available_) return std::unexpected(Error::tray_unavailable);
  if (tray_) return std::unexpected(Error::tray_id_taken);
  TrayRecord record{options.id, options.tooltip, {}, {{std::chrono::steady_clock::now(), options.png}}};
  for (std::size_t index = 0; index < options.menu.size(); ++index) {
    const auto* item = std::get_if<MenuItem>(&options.menu[index]);
    if (!item) {
      // Separators get an entry as well, which keeps an item's index in the menu equal to its
      // index in the record; the observer below depends on that.
      record.items.push_back({"", "", false, true});
      continue;
    }
    record.items.push_back({item->id(), item->text(), item->enabled(), false});
    // Runs later, on the thread that changes the item, and so takes the lock itself. The item
    // calls it with its own mutex released, which matters because build_tray takes the two locks
    // in the opposite order. It captures the shell, which must outlive later changes to the item.
    item->observe([this, index](const MenuItem& changed) {
      std::lock_guard inner(fake_mutex_);
      if (tray_ && index < tray_->items.size()) {
        tray_->items[index].text = changed.text();
        tray_->items[index].enabled = changed.enabled();
      }
    });
  }
  tray_ = std::move(record);
  tray_handler_ = std::move(options.on_menu);
  return std::make_shared<FakeTray>(*this);
}

// The promise is shared because std::function needs a callable that can be copied. The future is
// taken before the dispatch, as the handler may answer during it. A call dropped without an answer
// is rejected by its resolver, which completes the future too.
std::future<Reply> FakeShell::invoke(const std::string& window_label, const std::string& name,
                                     const std::string& args_json) {
  auto promise = std::make_shared<std::promise<Reply>>();
  auto future = promise->get_future();
  dispatch_call(window_label, name, args_json,
                [promise](Reply reply) { promise->set_value(std::move(reply)); });
  return future;
}

// True means the window is still open because its close was vetoed or held. An unknown label gives
// false.
bool FakeShell::request_close(const std::string& label) {
  (void)send_window_request(label, window_request::Close{});
  return window(label).has_value();
}

// Calls the handler at once on the caller's thread, not through the queue. The id is passed on as
// given, with no check that the menu has such an item or that it is enabled.
void FakeShell::click_tray(const std::string& item_id) {
  MenuHandler handler;
  {
    std::lock_guard lock(fake_mutex_);
    handler = tray_handler_;
  }
  if (handler) handler(item_id);
}

// Takes effect when the queue is next drained, not during this call.
void FakeShell::reopen() {
  post_to_main([this] { deliver_run_event({RunEventKind::reopen}); });
}

// Read by build_tray alone, so a tray that is already built keeps taking changes.
void FakeShell::set_tray_available(bool available) {
  std::lock_guard lock(fake_mutex_);
  tray_available_ = available;
}

std::vector<FakeShell::EmittedEvent> FakeShell::emitted() const {
  std::lock_guard lock(fake_mutex_);
  return emitted_;
}

std::optional<FakeShell::TrayRecord> FakeShell::tray() const {
  std::lock_guard lock(fake_mutex_);
  return tray_;
}

ActivationPolicy FakeShell::activation_policy() const {
  std::lock_guard lock(fake_mutex_);
  return policy_;
}

std::vector<std::string> FakeShell::window_log() const {
  std::lock_guard lock(fake_mutex_);
  return window_log_;
}

// Keeps what was sent to all windows at once; events for a single window go to window_events_
// instead.
void FakeShell::deliver_to_windows(const std::string& name, const std::string& payload_json) {
  std::lock_guard lock(fake_mutex_);
  emitted_.push_back({name, payload_json});
}

void FakeShell::deliver_to_window(const std::string& label, const std::string& name,
                                  const std::string& payload_json) {
  std::lock_guard lock(fake_mutex_);
  window_events_.push_back({label, {name, payload_json}});
}

std::vector<std::pair<std::string, FakeShell::EmittedEvent>> FakeShell::window_events() const {
  std::lock_guard lock(fake_mutex_);
  return window_events_;
}

}  // namespace kelvanto::shell
