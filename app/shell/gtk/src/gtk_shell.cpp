/*
 * Implements the shell on GTK 3, giving each window one WebKit web view, and reports what GTK and
 * the pages do back to the shell's base class. GTK work belongs to the main thread; requests from
 * elsewhere are queued there as idle callbacks. create_gtk_shell initialises GTK, then run drives
 * the loop: the first activation builds the windows and delivers the ready event, and after the
 * loop the windows are destroyed and the exit event follows. Window lookups go through natives_,
 * which has no lock and so is for the main thread. Page calls arrive in on_page_call and are
 * answered through PendingReply.
 */
#include "kelvanto/shell_gtk/gtk_shell.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <map>
#include <thread>

#include "asset_proxy.hpp"
#include "bridge_script.hpp"
#include "gtk_dialogs.hpp"
#include "indicator_tray.hpp"
#include "kelvanto/platform/url_open.hpp"
#include "schemes.hpp"
#include "window_icon.hpp"
#include "x_errors.hpp"

namespace kelvanto::shell_gtk {
namespace {

using shell::Error;
using shell::RunEvent;
using shell::RunEventKind;

// Removing the source after one run makes each posted function run once; GLib then calls
// free_posted.
gboolean run_posted(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}

// GLib calls this whenever the source goes away, so a function that never got to run is freed too.
void free_posted(gpointer data) {
  delete static_cast<std::function<void()>*>(data);
}

// The pixbuf points into the icon array without copying it, so the array must outlive it. A row is
// four bytes per pixel, red, green, blue and alpha. The window takes its own reference, so this
// one is dropped.
void set_default_icon(GtkWindow* window) {
  GdkPixbuf* icon =
      gdk_pixbuf_new_from_data(kWindowIconRgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, kWindowIconSide,
                               kWindowIconSide, kWindowIconSide * 4, nullptr, nullptr);
  gtk_window_set_icon(window, icon);
  g_object_unref(icon);
}

// May be called from any thread. The default priority ranks above GTK's redraws, so posted work
// does not wait behind them, and functions of equal priority run in the order they were posted.
void post(std::function<void()> fn) {
  g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, new std::function<void()>(std::move(fn)), free_posted);
}

// A page call waiting for its answer; WebKit objects are released on the main thread.
class PendingReply {
 public:
  // Takes a reference to both objects, as WebKit's own last only for the signal call while the
  // answer may come much later.
  PendingReply(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(webkit_script_message_reply_ref(reply)), context_(JSC_CONTEXT(g_object_ref(context))) {}
  // The last holder may let go on any thread, so the two references are handed to the main loop
  // instead of being dropped here.
  ~PendingReply() {
    post([reply = reply_, context = context_] {
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    });
  }
  // Main thread only, like the rest of WebKit's interface; callers elsewhere wrap it in post().
  void send(const std::string& text) const {
    JSCValue* value = jsc_value_new_string(context_, text.c_str());
    webkit_script_message_reply_return_value(reply_, value);
    g_object_unref(value);
  }

 private:
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
};

}  // namespace

class GtkShell : public shell::Shell, public std::enable_shared_from_this<GtkShell> {
 public:
  // The data manager can be given to a context only at construction, hence the g_object_new call.
  // Without a data folder the context is ephemeral and keeps nothing on disk.
  explicit GtkShell(GtkShellOptions options) : options_(std::move(options)) {
    if (options_.data_dir) {
      const auto dir = options_.data_dir->string();
      WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
          "base-data-directory", dir.c_str(), "base-cache-directory", (dir + "/cache").c_str(), nullptr);
      context_ =
          WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data, nullptr));
      g_object_unref(data);
    } else {
      context_ = webkit_web_context_new_ephemeral();
    }
    // The scheme code gets the address of the lookup inside options_, so options_ must not be
    // moved or replaced while the context is in use.
    register_schemes(context_, &options_.pages);
    route_media_through_asset_proxy();
  }

  // Windows go first, because their destroy handlers still use this object and its window map.
  ~GtkShell() override {
    destroy_all_windows();
    g_object_unref(context_);
  }

  // Blocks until the application quits and returns the exit code. A second call while the first is
  // still running returns 1 at once.
  int run(shell::RunEventHandler on_event) override {
    if (app_) return 1;
    // Recorded before the loop starts, since on_main_thread() compares against it as soon as
    // windows are built.
    main_thread_ = std::this_thread::get_id();
    on_event_ = std::move(on_event);
    const bool unique = !options_.application_id.empty();
    app_ = gtk_application_new(unique ? options_.application_id.c_str() : nullptr,
                               unique ? G_APPLICATION_DEFAULT_FLAGS : G_APPLICATION_NON_UNIQUE);
    g_signal_connect(
        app_, "activate",
        G_CALLBACK(+[](GApplication*, gpointer self) { static_cast<GtkShell*>(self)->on_activate(); }), this);
    const int status = g_application_run(G_APPLICATION(app_), 0, nullptr);
    // The destroy handlers dispatch window events, so this comes before the exit event, which is
    // then the last one run delivers.
    destroy_all_windows();
    // Answers and releases still queued for the main thread run while the shell is alive.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    // A code from request_exit takes precedence over GApplication's own status.
    const int code = exit_code_.value_or(status);
    deliver({RunEventKind::exit, code});
    g_clear_object(&app_);
    return code;
  }

  // The event goes out before the code is stored, and the first code wins: requests with 0 and
  // then 3 make run return 0, though both deliver an event.
  void request_exit(int code) override {
    post_self([code](GtkShell& self) {
      self.deliver({RunEventKind::exit_requested, code});
      if (!self.exit_code_) self.exit_code_ = code;
      if (self.app_) g_application_quit(G_APPLICATION(self.app_));
    });
  }

  void post_to_main(std::function<void()> fn) override { post(std::move(fn)); }

  // Queued work of the shell's own skips a shell that is gone by the time it runs.
  void post_self(std::function<void(GtkShell&)> fn) {
    // Holds a weak reference, so queued work does not keep the shell alive. This needs a shell
    // owned by a shared_ptr: inside the constructor or destructor lock() gives nothing and the
    // work would be dropped.
    post([weak = weak_from_this(), fn = std::move(fn)] {
      if (auto self = weak.lock()) fn(*self);
    });
  }

  shell::Result set_activation_policy(shell::ActivationPolicy policy) override {
    post_self([policy](GtkShell& self) {
      // Remembered as well as applied, so windows created later take the same taskbar setting in
      // create_native.
      self.accessory_ = policy == shell::ActivationPolicy::accessory;
      for (auto& [label, native] : self.natives_) {
        gtk_window_set_skip_taskbar_hint(GTK_WINDOW(native->window), self.accessory_);
      }
    });
    return {};
  }

  // Checks the label and page, records the snapshot, then creates the GTK window, at once on the
  // main thread and queued otherwise. Success therefore means the window is recorded, though it
  // may not exist in GTK yet.
  std::expected<void, Error> build_window(const shell::WindowOptions& options) override {
    if (window(options.label)) return std::unexpected(Error::window_label_taken);
    // The packaged file is looked up without query or fragment: "index.html?tab=2#top" is checked
    // as "/index.html".
    const auto page = options.page.substr(0, options.page.find_first_of("?#"));
    if (!options_.pages || !options_.pages("/" + page)) return std::unexpected(Error::page_not_found);
    shell::WindowSnapshot snapshot;
    snapshot.label = options.label;
    snapshot.title = options.title;
    snapshot.page = options.page;
    snapshot.visible = options.visible;
    snapshot.inner_size = options.inner_size;
    if (options.position) snapshot.position = *options.position;
    // Recorded before the GTK window exists, so that signal handlers firing during creation find a
    // snapshot to update.
    record_window(std::move(snapshot));
    if (on_main_thread()) {
      create_native(options);
    } else {
      post_self([options](GtkShell& self) { self.create_native(options); });
    }
    return {};
  }

  // Visibility is written to the snapshot right away, so a caller that reads it back sees the new
  // state before GTK has acted. Other requests change the snapshot only when GTK reports the
  // result.
  shell::Result send_window_request(const std::string& label, shell::WindowRequest request) override {
    if (!window(label)) return std::unexpected(Error::window_not_found);
    if (std::holds_alternative<shell::window_request::Show>(request)) {
      update_window(label, [](shell::WindowSnapshot& w) { w.visible = true; });
    } else if (std::holds_alternative<shell::window_request::Hide>(request)) {
      update_window(label, [](shell::WindowSnapshot& w) { w.visible = w.focused = false; });
    }
    // If the window is destroyed before this runs, apply finds no entry and does nothing.
    post_self([label, request](GtkShell& self) { self.apply(label, request); });
    return {};
  }

  std::expected<std::shared_ptr<shell::TrayBackend>, Error> build_tray(shell::TrayOptions options) override {
    const auto dir =
        options_.runtime_dir.value_or(std::filesystem::path(g_get_user_runtime_dir()) / "kelvanto");
    return build_indicator_tray(std::move(options), dir,
                                [](std::function<void()> fn) { post(std::move(fn)); });
  }

  // Returns a copy under the lock, so other threads may ask while the main thread writes it. Empty
  // until the first activation has found a monitor.
  std::optional<shell::Monitor> primary_monitor() const override {
    std::lock_guard lock(primary_mutex_);
    return primary_;
  }

  // Main thread only, as natives_ is read without a lock; null for an unknown label.
  WebKitWebView* view(std::string_view label) const {
    const auto it = natives_.find(std::string(label));
    return it == natives_.end() ? nullptr : it->second->view;
  }

 protected:
  void deliver_to_windows(const std::string& name, const std::string& payload_json) override {
    // The script is built once on the calling thread, and the windows are looked up when it runs,
    // so windows opened in between get the event as well.
    post_self([script = event_script(name, payload_json)](GtkShell& self) {
      for (auto& [label, native] : self.natives_) {
        webkit_web_view_evaluate_javascript(native->view, script.c_str(), -1, nullptr, nullptr, nullptr,
                                            nullptr, nullptr);
      }
    });
  }

  void deliver_to_window(const std::string& label, const std::string& name,
                         const std::string& payload_json) override {
    post_self([label, script = event_script(name, payload_json)](GtkShell& self) {
      if (WebKitWebView* page = self.view(label)) {
        webkit_web_view_evaluate_javascript(page, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                            nullptr);
      }
    });
  }

 private:
  // On the main thread; Xvfb without RandR names no primary monitor, then the first one counts.
  void remember_primary_monitor() {
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return;
    GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
    if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
    if (!monitor) return;
    GdkRectangle area;
    gdk_monitor_get_geometry(monitor, &area);
    const int scale = gdk_monitor_get_scale_factor(monitor);
    std::lock_guard lock(primary_mutex_);
    // GDK reports logical units, so everything is multiplied by the scale: 1920 by 1080 at scale 2
    // is stored as 3840 by 2160, and an origin of x = 1920 becomes 3840.
    primary_ = shell::Monitor{
        {static_cast<std::uint32_t>(area.width * scale), static_cast<std::uint32_t>(area.height * scale)},
        {area.x * scale, area.y * scale},
        static_cast<double>(scale)};
  }

  mutable std::mutex primary_mutex_;
  std::optional<shell::Monitor> primary_;

  // The state behind one window, owned by natives_. Its address is the data of the window's signal
  // handlers, so it must stay in place until the destroy handler erases it.
  struct Native {
    GtkShell* shell;
    std::string label;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
  };

  // Every web request of the pages goes to the asset proxy, which serves recordings and refuses the rest.
  void route_media_through_asset_proxy() {
    // Needs context_ to exist, so the constructor calls it last. A failed start is not fatal: the
    // shell runs on without the proxy.
    asset_proxy_ = AssetProxy::start();
    if (!asset_proxy_) {
      g_warning("the asset proxy could not start; recordings will not play");
      return;
    }
    const auto proxy = asset_proxy_->proxy_uri();
    // The null list of exceptions means no host bypasses the proxy.
    WebKitNetworkProxySettings* settings = webkit_network_proxy_settings_new(proxy.c_str(), nullptr);
    webkit_website_data_manager_set_network_proxy_settings(
        webkit_web_context_get_website_data_manager(context_), WEBKIT_NETWORK_PROXY_MODE_CUSTOM, settings);
    webkit_network_proxy_settings_free(settings);
  }

  // The start of the asset addresses built by the page's convertFileSrc: through the proxy, with
  // its token in the path, or the custom scheme when there is no proxy.
  std::string asset_base() const {
    return asset_proxy_ ? std::string(kAssetHttpOrigin) + "/" + asset_proxy_->token() + "/"
                        : std::string("asset://localhost/");
  }

  // False before run has created the application, even on the thread that will run it, so
  // build_window queues its work then.
  bool on_main_thread() const { return app_ && std::this_thread::get_id() == main_thread_; }

  void deliver(const RunEvent& event) {
    if (on_event_) on_event_(event);
  }

  // GApplication activates once at the start and again when another copy of the program is
  // launched under the same id; only the first time builds windows, later ones become reopen
  // events.
  void on_activate() {
    if (activated_) {
      deliver({RunEventKind::reopen});
      return;
    }
    activated_ = true;
    // The windows are not registered with the application, so without this hold GApplication would
    // see nothing in use and end the loop.
    g_application_hold(G_APPLICATION(app_));
    remember_primary_monitor();
    for (const auto& options : options_.windows) {
      if (!build_window(options)) g_warning("window %s could not be created", options.label.c_str());
    }
    deliver({RunEventKind::ready});
  }

  // Main thread only. Sets up the window, then the page's bridge, then the signals, and loads the
  // page last, so that the handlers are in place before anything can fire.
  void create_native(const shell::WindowOptions& options) {
    auto native = std::make_unique<Native>(Native{this, options.label});
    GtkWindow* window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    native->window = GTK_WIDGET(window);
    gtk_window_set_title(window, options.title.c_str());
    set_default_icon(window);
    gtk_window_set_default_size(window, static_cast<int>(options.inner_size.width),
                                static_cast<int>(options.inner_size.height));
    gtk_window_set_resizable(window, options.resizable);
    gtk_window_set_decorated(window, options.decorations);
    gtk_window_set_keep_above(window, options.always_on_top);
    gtk_window_set_accept_focus(window, options.accepts_focus);
    gtk_window_set_focus_on_map(window, options.focused);
    gtk_window_set_skip_taskbar_hint(window, accessory_);
    if (options.min_size) {
      GdkGeometry geometry{};
      geometry.min_width = static_cast<int>(options.min_size->width);
      geometry.min_height = static_cast<int>(options.min_size->height);
      gtk_window_set_geometry_hints(window, nullptr, &geometry, GDK_HINT_MIN_SIZE);
    }
    if (options.position) {
      gtk_window_move(window, static_cast<int>(options.position->x), static_cast<int>(options.position->y));
    } else if (options.centered) {
      gtk_window_set_position(window, GTK_WIN_POS_CENTER);
    }

    // The bridge script and message handler are added before the page loads, because the script
    // looks up the handler when the document starts. The name "kelvanto" must match in the
    // registration, the signal detail and the script.
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    WebKitUserScript* script = webkit_user_script_new(
        bridge_script(options.label, asset_base()).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "kelvanto", nullptr);
    g_signal_connect(content, "script-message-with-reply-received::kelvanto", G_CALLBACK(on_page_call),
                     native.get());
    // The context and content manager can be set only at construction. The shared context brings
    // the page schemes and proxy settings to each view.
    native->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_,
                                                "user-content-manager", content, nullptr));
    g_object_unref(content);
    WebKitSettings* settings = webkit_web_view_get_settings(native->view);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    g_signal_connect(native->view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
    // A window that cannot be resized takes its size from the web view's request, not the default size.
    if (!options.resizable) {
      gtk_widget_set_size_request(GTK_WIDGET(native->view), static_cast<int>(options.inner_size.width),
                                  static_cast<int>(options.inner_size.height));
    }
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(native->view));

    g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), native.get());
    g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), native.get());
    g_signal_connect(window, "configure-event", G_CALLBACK(on_configure), native.get());
    g_signal_connect(window, "window-state-event", G_CALLBACK(on_window_state), native.get());
    g_signal_connect(window, "map", G_CALLBACK(on_map), native.get());

    const std::string uri = std::string(kPageOrigin) + "/" + options.page;
    webkit_web_view_load_uri(native->view, uri.c_str());
    // Showing a window does not show its children, so the view is shown even when the window stays
    // hidden.
    gtk_widget_show(GTK_WIDGET(native->view));
    if (options.visible) gtk_widget_show(GTK_WIDGET(window));
    // Moving the unique_ptr leaves Native at the same address, so the pointers given to the
    // signals above stay valid.
    natives_[options.label] = std::move(native);
  }

  void apply(const std::string& label, const shell::WindowRequest& request) {
    const auto it = natives_.find(label);
    if (it == natives_.end()) return;
    GtkWindow* window = GTK_WINDOW(it->second->window);
    // The visitor is compiled once per request type, and "if constexpr" drops the branches that do
    // not fit; without it, r.size would not compile for types that lack it.
    std::visit(
        [&](const auto& r) {
          using R = std::decay_t<decltype(r)>;
          namespace wr = shell::window_request;
          if constexpr (std::is_same_v<R, wr::Show>) gtk_widget_show(GTK_WIDGET(window));
          if constexpr (std::is_same_v<R, wr::Hide>) gtk_widget_hide(GTK_WIDGET(window));
          if constexpr (std::is_same_v<R, wr::Unminimize>) gtk_window_deiconify(window);
          if constexpr (std::is_same_v<R, wr::Minimize>) gtk_window_iconify(window);
          if constexpr (std::is_same_v<R, wr::SetFocus>) gtk_window_present(window);
          if constexpr (std::is_same_v<R, wr::SetSize>) {
            gtk_window_resize(window, static_cast<int>(r.size.width), static_cast<int>(r.size.height));
          }
          if constexpr (std::is_same_v<R, wr::SetPosition>) {
            gtk_window_move(window, static_cast<int>(r.position.x), static_cast<int>(r.position.y));
          }
          // Closing goes through the delete event, so on_delete still gets to refuse it.
          if constexpr (std::is_same_v<R, wr::Close>) gtk_window_close(window);
        },
        request);
  }

  // Each destroy runs on_destroy, which erases the entry; that is what brings the loop to its end.
  void destroy_all_windows() {
    while (!natives_.empty()) gtk_widget_destroy(natives_.begin()->second->window);
  }

  // Copies size, position and monitor from GTK into the snapshot. Size and position stay in GTK's
  // logical units, while the monitor's figures are scaled to pixels.
  static void refresh_geometry(Native* native) {
    GtkWindow* window = GTK_WINDOW(native->window);
    int width = 0, height = 0, x = 0, y = 0;
    gtk_window_get_size(window, &width, &height);
    gtk_window_get_position(window, &x, &y);
    std::optional<shell::Monitor> monitor;
    if (GdkWindow* gdk = gtk_widget_get_window(native->window)) {
      GdkMonitor* at = gdk_display_get_monitor_at_window(gdk_window_get_display(gdk), gdk);
      if (at) {
        GdkRectangle area{};
        gdk_monitor_get_geometry(at, &area);
        const int scale = gdk_monitor_get_scale_factor(at);
        monitor = shell::Monitor{
            {static_cast<std::uint32_t>(area.width * scale), static_cast<std::uint32_t>(area.height * scale)},
            {area.x * scale, area.y * scale},
            static_cast<double>(scale)};
      }
    }
    native->shell->update_window(native->label, [&](shell::WindowSnapshot& w) {
      w.inner_size = {static_cast<double>(width), static_cast<double>(height)};
      w.position = {static_cast<double>(x), static_cast<double>(y)};
      // A window not yet realized has no GDK window to locate, so the last known monitor is kept.
      if (monitor) w.monitor = monitor;
    });
  }

  // The dispatch result becomes GTK's answer: true stops the close and keeps the window, false
  // lets GTK destroy it.
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* native = static_cast<Native*>(data);
    return native->shell->dispatch_window_event(native->label, shell::WindowEventKind::close_requested);
  }

  static void on_destroy(GtkWidget*, gpointer data) {
    auto* native = static_cast<Native*>(data);
    GtkShell* self = native->shell;
    // A copy, because the erase below frees native and its label. The event goes out first, while
    // the window is still known to the shell.
    const std::string label = native->label;
    self->dispatch_window_event(label, shell::WindowEventKind::destroyed);
    self->forget_window(label);
    self->natives_.erase(label);
  }

  static gboolean on_configure(GtkWidget*, GdkEvent*, gpointer data) {
    refresh_geometry(static_cast<Native*>(data));
    // FALSE lets GTK go on with its own handling of the event.
    return FALSE;
  }

  static void on_map(GtkWidget*, gpointer data) {
    auto* native = static_cast<Native*>(data);
    // Also covers windows shown at creation, which send no Show request.
    native->shell->update_window(native->label, [](shell::WindowSnapshot& w) { w.visible = true; });
    refresh_geometry(native);
  }

  static gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
    auto* native = static_cast<Native*>(data);
    const bool minimized = event->new_window_state & GDK_WINDOW_STATE_ICONIFIED;
    const bool focused = event->new_window_state & GDK_WINDOW_STATE_FOCUSED;
    const auto changed = event->changed_mask;
    native->shell->update_window(native->label, [&](shell::WindowSnapshot& w) {
      w.minimized = minimized;
      w.focused = focused;
    });
    // The signal fires for other state changes too, such as minimizing, so the focus event is sent
    // only when the focus bit itself changed.
    if (changed & GDK_WINDOW_STATE_FOCUSED) {
      native->shell->dispatch_window_event(
          native->label, focused ? shell::WindowEventKind::focused : shell::WindowEventKind::unfocused);
    }
    return FALSE;
  }

  // Pages never leave the program's own origin; links elsewhere are dropped.
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer) {
    // Returning FALSE leaves the decision to WebKit. Navigation decisions are the ones handled
    // below; a response decision carries no navigation action to read.
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const std::string prefix = std::string(kPageOrigin) + "/";
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri &&
        g_str_has_prefix(uri, prefix.c_str())) {
      return FALSE;
    }
    // A link the page opens in a new window ("Read the full …") goes to the desktop's browser, https only.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION && uri && g_str_has_prefix(uri, "https://")) {
      if (auto opened = platform::open_url_detached(uri); !opened)
        g_warning("could not open a link outside the application: %s", opened.error().c_str());
    }
    // Reached by new-window requests of any address too: https links have gone to the browser by
    // now, and no second web view is opened here.
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }

  // Checks the page's address, then the message's form, and passes the command on. Returning TRUE
  // tells WebKit that the reply will be given through the reply object, now or later.
  static gboolean on_page_call(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                               gpointer data) {
    auto* native = static_cast<Native*>(data);
    const auto refuse = [&](const char* text) {
      auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(message));
      pending->send(shell::wire_text(std::unexpected(std::string(text))));
      return TRUE;
    };
    const char* uri = webkit_web_view_get_uri(native->view);
    const std::string prefix = std::string(kPageOrigin) + "/";
    if (!uri || !g_str_has_prefix(uri, prefix.c_str())) {
      return refuse("calls are accepted only from the program's own pages");
    }
    if (!jsc_value_is_string(message)) return refuse("a page call must be a JSON text");
    gchar* text = jsc_value_to_string(message);
    // Parsing without exceptions gives a discarded value for malformed text, which fails the
    // object test below.
    const auto call = nlohmann::ordered_json::parse(text, nullptr, false);
    g_free(text);
    if (!call.is_object() || !call.contains("cmd") || !call["cmd"].is_string()) {
      return refuse("a page call must name its command");
    }
    const auto args = call.contains("args") ? call["args"] : nlohmann::ordered_json::object();
    auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(message));
    native->shell->dispatch_call(
        native->label, call["cmd"].get<std::string>(),
        args.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace),
        [pending](shell::Reply answer) {
          // The answer may come on another thread, so it is turned into text there and sent from
          // the main one. The shared pointer keeps the reply alive until then.
          post([pending, wire = shell::wire_text(answer)] { pending->send(wire); });
        },
        [pending](std::string wire) { post([pending, wire = std::move(wire)] { pending->send(wire); }); });
    return TRUE;
  }

  GtkShellOptions options_;
  std::unique_ptr<AssetProxy> asset_proxy_;
  WebKitWebContext* context_ = nullptr;
  GtkApplication* app_ = nullptr;
  std::thread::id main_thread_;
  shell::RunEventHandler on_event_;
  // Empty until the first exit request has been handled, which tells a requested 0 from no
  // request.
  std::optional<int> exit_code_;
  bool activated_ = false;
  bool accessory_ = false;
  std::map<std::string, std::unique_ptr<Native>> natives_;
};

std::expected<std::shared_ptr<shell::Shell>, shell::Error> create_gtk_shell(GtkShellOptions options) {
  // Must precede any other GTK or WebKit call. This form reports a missing display, where gtk_init
  // would end the process.
  if (!gtk_init_check(nullptr, nullptr)) return std::unexpected(Error::no_display);
  survive_x_errors();
  // Has to be a shared_ptr, as post_self depends on weak_from_this. The dialogs keep a plain
  // reference to the shell, which is why the shell itself holds them.
  auto shell = std::make_shared<GtkShell>(std::move(options));
  shell->manage_erased(typeid(shell::Dialogs), make_gtk_dialogs(*shell));
  return shell;
}

void* native_web_view(shell::Shell& gtk_shell, std::string_view label) {
  // A shell of another kind gives null, the same as an unknown label.
  auto* shell = dynamic_cast<GtkShell*>(&gtk_shell);
  return shell ? shell->view(label) : nullptr;
}

}  // namespace kelvanto::shell_gtk
