/*
 * Reads menus, roles and titles over AT-SPI and window titles over X11, and presents both as
 * elements with AX attribute names. `LinuxAccessibility` matches pids to applications on the
 * accessibility bus and gives each its X11 titles as a fallback; a pid the bus does not know is
 * represented by its titles alone. AT-SPI elements share the bus connection and ask it anew at
 * each read, so an answer may change or fail between two reads. X11 titles are copied when the
 * application is looked up.
 */
#include "linux_accessibility.hpp"

#include <atspi/atspi-constants.h>
#include <gio/gio.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <set>

namespace kelvanto::detect {
namespace {

// Titles and names longer than this are cut: they come from other programs.
constexpr std::size_t kTitleCap = 1024;
// The D-Bus default of 25 s would stall the 500 ms tick; a responsive application answers at once.
constexpr int kAtspiTimeoutMs = 1000;
constexpr int kAtspiStartMs = 5000;

std::string capped(std::string text) {
  if (text.size() > kTitleCap) text.resize(kTitleCap);
  return text;
}

// X11 top-level windows by _NET_WM_PID with their _NET_WM_NAME, through xcb (no Xlib, so no
// process-wide error handler is touched).
class X11Titles {
 public:
  // Without a display, or when the connection fails, `connection_` stays null and the object
  // remains usable: `titles_by_pid` then returns an empty map.
  X11Titles() {
    if (!std::getenv("DISPLAY")) return;
    connection_ = xcb_connect(nullptr, nullptr);
    // `xcb_connect` does not report failure by a null pointer. It returns a connection in an error
    // state, which must still be released with `xcb_disconnect`.
    if (xcb_connection_has_error(connection_)) {
      xcb_disconnect(connection_);
      connection_ = nullptr;
      return;
    }
    // Takes the root window of the display's first screen; windows are looked up under this root
    // only.
    root_ = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data->root;
    client_list_ = atom("_NET_CLIENT_LIST");
    wm_pid_ = atom("_NET_WM_PID");
    wm_name_ = atom("_NET_WM_NAME");
    utf8_ = atom("UTF8_STRING");
  }
  ~X11Titles() {
    if (connection_) xcb_disconnect(connection_);
  }
  X11Titles(const X11Titles&) = delete;
  X11Titles& operator=(const X11Titles&) = delete;

  bool connected() const { return connection_ != nullptr; }

  // Indexing the temporary map creates an empty list when the pid owns no titled window, so the
  // result is empty rather than an error.
  std::vector<std::string> titles_for(std::int32_t pid) { return std::move(titles_by_pid({pid})[pid]); }

  // The titles of the windows each of `pids` owns, from one walk of the window list.
  std::map<std::int32_t, std::vector<std::string>> titles_by_pid(const std::set<std::int32_t>& pids) {
    std::map<std::int32_t, std::vector<std::string>> titles;
    if (!connection_) return titles;
    for (const auto window : windows()) {
      // Each property read is a round trip to the X server. The owner is read first, so titles are
      // requested only for windows of the wanted processes; a window without the pid property is
      // skipped.
      const auto owner = cardinal(window, wm_pid_);
      if (!owner || !pids.contains(static_cast<std::int32_t>(*owner))) continue;
      if (auto title = text(window, wm_name_, utf8_))
        titles[static_cast<std::int32_t>(*owner)].push_back(std::move(*title));
    }
    return titles;
  }

 private:
  xcb_atom_t atom(const char* name) {
    // The 1 asks for an existing atom only. A name that no one has registered on this display
    // gives `XCB_ATOM_NONE`, which the readers below treat as a missing property.
    auto* reply =
        xcb_intern_atom_reply(connection_, xcb_intern_atom(connection_, 1, std::strlen(name), name), nullptr);
    const xcb_atom_t value = reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
    // Replies from xcb are allocated with malloc and belong to the caller. Freeing a null reply
    // does nothing, so the failure path needs no branch of its own.
    std::free(reply);
    return value;
  }

  // The window manager's list, else the root's children (a display without a window manager).
  std::vector<xcb_window_t> windows() {
    std::vector<xcb_window_t> list;
    if (client_list_ != XCB_ATOM_NONE) {
      // The limit of 4096 is in units of four bytes, one window id each, so up to 4096 windows are
      // read.
      auto* reply = xcb_get_property_reply(
          connection_, xcb_get_property(connection_, 0, root_, client_list_, XCB_ATOM_WINDOW, 0, 4096),
          nullptr);
      if (reply && reply->format == 32) {
        const auto* ids = static_cast<const xcb_window_t*>(xcb_get_property_value(reply));
        // The length is in bytes: 40 bytes are 10 window ids.
        list.assign(ids, ids + xcb_get_property_value_length(reply) / 4);
      }
      std::free(reply);
    }
    if (!list.empty()) return list;
    // Reached also when the window manager's list exists but is empty or could not be read.
    auto* tree = xcb_query_tree_reply(connection_, xcb_query_tree(connection_, root_), nullptr);
    if (tree) {
      const auto* children = xcb_query_tree_children(tree);
      list.assign(children, children + xcb_query_tree_children_length(tree));
    }
    std::free(tree);
    return list;
  }

  std::optional<std::uint32_t> cardinal(xcb_window_t window, xcb_atom_t property) {
    if (property == XCB_ATOM_NONE) return std::nullopt;
    auto* reply = xcb_get_property_reply(
        connection_, xcb_get_property(connection_, 0, window, property, XCB_ATOM_CARDINAL, 0, 1), nullptr);
    std::optional<std::uint32_t> value;
    // Format and length are checked before the cast: a window may lack the property, and then the
    // reply holds no value to read.
    if (reply && reply->format == 32 && xcb_get_property_value_length(reply) >= 4) {
      value = *static_cast<const std::uint32_t*>(xcb_get_property_value(reply));
    }
    std::free(reply);
    return value;
  }

  // Reads a property made of bytes. The length is requested in units of four bytes, so `kTitleCap
  // / 4` = 256 units gives at most 1024 bytes, and the server does the cutting.
  std::optional<std::string> text(xcb_window_t window, xcb_atom_t property, xcb_atom_t type) {
    if (property == XCB_ATOM_NONE) return std::nullopt;
    auto* reply = xcb_get_property_reply(
        connection_, xcb_get_property(connection_, 0, window, property, type, 0, kTitleCap / 4), nullptr);
    std::optional<std::string> value;
    if (reply && reply->format == 8) {
      // The value is not null-terminated, so the string is built from its explicit length.
      value = std::string(static_cast<const char*>(xcb_get_property_value(reply)),
                          static_cast<std::size_t>(xcb_get_property_value_length(reply)));
    }
    std::free(reply);
    return value;
  }

  xcb_connection_t* connection_ = nullptr;
  xcb_window_t root_ = 0;
  // Zero equals `XCB_ATOM_NONE`, so an atom that was not looked up reads as a missing property.
  xcb_atom_t client_list_ = 0, wm_pid_ = 0, wm_name_ = 0, utf8_ = 0;
};

// An element whose only attribute is its title (an X11 window).
class TitleElement final : public AxElement {
 public:
  explicit TitleElement(std::string title) : title_(std::move(title)) {}
  std::optional<std::string> string_attribute(std::string_view name) override {
    if (name == "AXTitle") return title_;
    return std::nullopt;
  }
  std::shared_ptr<AxElement> element_attribute(std::string_view) override { return nullptr; }
  std::optional<std::vector<std::shared_ptr<AxElement>>> list_attribute(std::string_view) override {
    return std::nullopt;
  }

 private:
  std::string title_;
};

std::vector<std::shared_ptr<AxElement>> title_elements(const std::vector<std::string>& titles) {
  std::vector<std::shared_ptr<AxElement>> out;
  for (const auto& title : titles) out.push_back(std::make_shared<TitleElement>(title));
  return out;
}

// Translates toolkit roles into the AX names that callers compare with, such as "AXMenu" in the
// Zoom menu probe. Several roles fold into one name, and a role outside the list becomes
// "AXUnknown" instead of none, so it can be told from a failed read.
std::string role_name(AtspiRole role) {
  switch (role) {
    case ATSPI_ROLE_MENU:
      return "AXMenu";
    case ATSPI_ROLE_MENU_BAR:
      return "AXMenuBar";
    case ATSPI_ROLE_MENU_ITEM:
    case ATSPI_ROLE_CHECK_MENU_ITEM:
    case ATSPI_ROLE_RADIO_MENU_ITEM:
      return "AXMenuItem";
    case ATSPI_ROLE_FRAME:
    case ATSPI_ROLE_WINDOW:
    case ATSPI_ROLE_DIALOG:
      return "AXWindow";
    case ATSPI_ROLE_APPLICATION:
      return "AXApplication";
    default:
      return "AXUnknown";
  }
}

// Must stay in step with the roles that `role_name` calls "AXWindow", or a listed window would
// report another role.
bool is_window_role(AtspiRole role) {
  return role == ATSPI_ROLE_FRAME || role == ATSPI_ROLE_WINDOW || role == ATSPI_ROLE_DIALOG;
}

// An object on the accessibility bus: its application's bus name and its path.
struct AtspiRef {
  // Both parts are needed to address an object: paths are only meaningful within the application
  // that owns the bus name.
  std::string bus_name;
  std::string path;
};

constexpr const char* kAccessible = "org.a11y.atspi.Accessible";

// A connection of our own to the accessibility bus, used only by blocking calls with a short time-out.
// libatspi would share its connection with the main thread's loop (and the GTK accessibility bridge),
// which then dispatches our replies: on a busy program every call waited for that loop.
class AtspiBus {
 public:
  // Null when no session bus names an accessibility bus, or it does not answer.
  static std::shared_ptr<AtspiBus> connect() {
    std::string address;
    // A non-empty address in the environment is used as it is, and the session bus is then not
    // contacted at all.
    if (const char* given = std::getenv("AT_SPI_BUS_ADDRESS"); given && *given) {
      address = given;
    } else {
      GError* error = nullptr;
      GDBusConnection* session = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
      if (!session) {
        g_clear_error(&error);
        return nullptr;
      }
      // The bus launcher may be started for this call: it gets longer than a probe.
      GVariant* reply = g_dbus_connection_call_sync(session, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus",
                                                    "GetAddress", nullptr, G_VARIANT_TYPE("(s)"),
                                                    G_DBUS_CALL_FLAGS_NONE, kAtspiStartMs, nullptr, &error);
      // This drops our reference only. `g_bus_get_sync` hands out a connection shared within the
      // process, which is why it is not closed here, unlike the private one in the destructor.
      g_object_unref(session);
      if (!reply) {
        g_clear_error(&error);
        return nullptr;
      }
      const gchar* text = nullptr;
      // The `&s` format borrows the text from the reply, so it is copied into `address` before the
      // reply is released.
      g_variant_get(reply, "(&s)", &text);
      address = text ? text : "";
      g_variant_unref(reply);
    }
    if (address.empty()) return nullptr;
    GError* error = nullptr;
    // The message bus flag makes GLib say hello to the bus on connecting, which gives the
    // connection its own name; without that the bus would not route its calls.
    GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (!connection) {
      g_clear_error(&error);
      return nullptr;
    }
    return std::shared_ptr<AtspiBus>(new AtspiBus(connection));
  }

  // The connection is private to this object, so it is closed explicitly before the last reference
  // goes. Elements hold a shared pointer to the bus, so this runs only after the last of them is
  // gone.
  ~AtspiBus() {
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
  }
  AtspiBus(const AtspiBus&) = delete;
  AtspiBus& operator=(const AtspiBus&) = delete;

  // The registry's root object; its children are the applications that have registered for
  // accessibility.
  static AtspiRef desktop() { return {"org.a11y.atspi.Registry", "/org/a11y/atspi/accessible/root"}; }

  // A failed call gives an empty list, the same as an object without children.
  std::vector<AtspiRef> children(const AtspiRef& of) {
    std::vector<AtspiRef> out;
    GVariant* reply = call(of, kAccessible, "GetChildren", nullptr, G_VARIANT_TYPE("(a(so))"));
    if (!reply) return out;
    GVariantIter* iter = nullptr;
    g_variant_get(reply, "(a(so))", &iter);
    const gchar* name = nullptr;
    const gchar* path = nullptr;
    // The cap bounds the work when an object claims a huge number of children. The borrowed
    // strings are copied into the list before the reply is released.
    while (out.size() < 1000 && g_variant_iter_next(iter, "(&s&o)", &name, &path))
      out.push_back({name, path});
    g_variant_iter_free(iter);
    g_variant_unref(reply);
    return out;
  }

  // A failed call returns `ATSPI_ROLE_INVALID`, which `string_attribute` turns into none.
  AtspiRole role(const AtspiRef& of) {
    GVariant* reply = call(of, kAccessible, "GetRole", nullptr, G_VARIANT_TYPE("(u)"));
    if (!reply) return ATSPI_ROLE_INVALID;
    guint32 role = 0;
    g_variant_get(reply, "(u)", &role);
    g_variant_unref(reply);
    return static_cast<AtspiRole>(role);
  }

  // The name is a D-Bus property, so the reply wraps it in a variant whose inner type the
  // signature does not fix. It is checked before reading, and another type gives none.
  std::optional<std::string> name(const AtspiRef& of) {
    GVariant* reply = call(of, "org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", kAccessible, "Name"), G_VARIANT_TYPE("(v)"));
    if (!reply) return std::nullopt;
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    std::optional<std::string> text;
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING))
      text = capped(g_variant_get_string(value, nullptr));
    g_variant_unref(value);
    g_variant_unref(reply);
    return text;
  }

  // The question goes to the bus daemon, which knows the process behind a connection; the
  // application itself is not asked and need not be responsive.
  std::optional<std::int32_t> pid(const std::string& bus_name) {
    GVariant* reply =
        call({"org.freedesktop.DBus", "/org/freedesktop/DBus"}, "org.freedesktop.DBus",
             "GetConnectionUnixProcessID", g_variant_new("(s)", bus_name.c_str()), G_VARIANT_TYPE("(u)"));
    if (!reply) return std::nullopt;
    guint32 pid = 0;
    g_variant_get(reply, "(u)", &pid);
    g_variant_unref(reply);
    return static_cast<std::int32_t>(pid);
  }

 private:
  explicit AtspiBus(GDBusConnection* connection) : connection_(connection) {}

  // The reply, or null on an error or after the time-out.
  GVariant* call(const AtspiRef& to, const char* interface, const char* method, GVariant* args,
                 const GVariantType* reply_type) {
    // Names and paths may come from other programs, and GLib treats malformed ones as a caller's
    // mistake instead of returning an error, so they are checked first.
    if (!g_dbus_is_name(to.bus_name.c_str()) || !g_variant_is_object_path(to.path.c_str())) {
      // Arguments arrive as a floating reference that the call would take over. When no call is
      // made, the reference is claimed and dropped here, or the value would leak.
      if (args) g_variant_unref(g_variant_ref_sink(args));
      return nullptr;
    }
    GError* error = nullptr;
    // Auto-start is off so that probing a vanished application does not launch a service. Passing
    // `reply_type` makes a reply of another shape an error, so callers can unpack a non-null reply
    // with their fixed formats.
    GVariant* reply = g_dbus_connection_call_sync(
        connection_, to.bus_name.c_str(), to.path.c_str(), interface, method, args, reply_type,
        G_DBUS_CALL_FLAGS_NO_AUTO_START, kAtspiTimeoutMs, nullptr, &error);
    g_clear_error(&error);
    return reply;
  }

  GDBusConnection* connection_;
};

class AtspiElement final : public AxElement {
 public:
  // `x11_titles` stands in for windows AT-SPI does not list.
  AtspiElement(std::shared_ptr<AtspiBus> bus, AtspiRef ref, std::vector<std::string> x11_titles = {})
      : bus_(std::move(bus)), ref_(std::move(ref)), x11_titles_(std::move(x11_titles)) {}

  // Each read is a blocking call that may last up to `kAtspiTimeoutMs`, so callers gain by reading
  // an attribute once and keeping it.
  std::optional<std::string> string_attribute(std::string_view name) override {
    if (name == "AXRole") {
      const auto role = bus_->role(ref_);
      if (role == ATSPI_ROLE_INVALID) return std::nullopt;
      return role_name(role);
    }
    if (name != "AXTitle") return std::nullopt;
    return bus_->name(ref_);
  }

  // Searches level by level and returns the first menu bar found, which is the one nearest to the
  // application. Null means none was found or that calls failed on the way.
  std::shared_ptr<AxElement> element_attribute(std::string_view name) override {
    if (name != "AXMenuBar") return nullptr;
    // Breadth first, not deeper than a window's own children.
    std::deque<std::pair<AtspiRef, int>> queue;
    for (auto& child : bus_->children(ref_)) queue.emplace_back(std::move(child), 1);
    while (!queue.empty()) {
      auto [element, depth] = std::move(queue.front());
      queue.pop_front();
      if (bus_->role(element) == ATSPI_ROLE_MENU_BAR) return std::make_shared<AtspiElement>(bus_, element);
      // Direct children have depth 1 and only depths 1 to 3 are expanded, so depth 4 is the last
      // one examined. Each element costs a role call and each expanded one a further call for its
      // children, which makes this limit the main control on the cost.
      if (depth < 4) {
        for (auto& child : bus_->children(element)) queue.emplace_back(std::move(child), depth + 1);
      }
    }
    return nullptr;
  }

  // "AXChildren" returns all children, "AXWindows" only those with a window role. For both names a
  // failed bus call shows as an empty list and not as none, because `children` does not report
  // errors.
  std::optional<std::vector<std::shared_ptr<AxElement>>> list_attribute(std::string_view name) override {
    if (name != "AXChildren" && name != "AXWindows") return std::nullopt;
    std::vector<std::shared_ptr<AxElement>> out;
    for (auto& child : bus_->children(ref_)) {
      if (name == "AXWindows" && !is_window_role(bus_->role(child))) continue;
      out.push_back(std::make_shared<AtspiElement>(bus_, std::move(child)));
    }
    // Titles from X11 are used only when the bus lists no window at all; the two sources are not
    // merged, so no window appears twice.
    if (name == "AXWindows" && out.empty()) return title_elements(x11_titles_);
    return out;
  }

 private:
  std::shared_ptr<AtspiBus> bus_;
  AtspiRef ref_;
  std::vector<std::string> x11_titles_;
};

// Windows from X11 only: an application AT-SPI does not know.
class X11Application final : public AxElement {
 public:
  explicit X11Application(std::vector<std::string> titles) : titles_(std::move(titles)) {}
  std::optional<std::string> string_attribute(std::string_view) override { return std::nullopt; }
  std::shared_ptr<AxElement> element_attribute(std::string_view) override { return nullptr; }
  // Only windows can be listed. With no menu bar and no children, a probe that needs menus finds
  // nothing here, while title probes still work.
  std::optional<std::vector<std::shared_ptr<AxElement>>> list_attribute(std::string_view name) override {
    if (name != "AXWindows") return std::nullopt;
    return title_elements(titles_);
  }

 private:
  std::vector<std::string> titles_;
};

class LinuxAccessibility final : public Accessibility {
 public:
  // A display answers without touching the accessibility bus, which is reached only once an
  // application is probed.
  bool is_trusted() override {
    if (x11_.connected()) return true;
    ensure_started();
    return bus_ != nullptr;
  }

  // Returns null when neither source knows the pid. Each registered application costs a call to
  // the bus daemon until the match is found, so `applications` is cheaper for several pids.
  std::shared_ptr<AxElement> application(std::int32_t pid) override {
    ensure_started();
    auto titles = x11_.titles_for(pid);
    if (bus_) {
      for (auto& app : bus_->children(AtspiBus::desktop())) {
        if (bus_->pid(app.bus_name) == pid)
          return std::make_shared<AtspiElement>(bus_, std::move(app), titles);
      }
    }
    if (!titles.empty()) return std::make_shared<X11Application>(std::move(titles));
    return nullptr;
  }

  // One walk of the accessibility bus and of the window list for all the processes.
  std::vector<std::shared_ptr<AxElement>> applications(const std::vector<std::int32_t>& pids) override {
    ensure_started();
    const std::set<std::int32_t> wanted(pids.begin(), pids.end());
    auto titles = x11_.titles_by_pid(wanted);
    std::map<std::int32_t, AtspiRef> accessible;
    if (bus_) {
      for (auto& app : bus_->children(AtspiBus::desktop())) {
        const auto pid = bus_->pid(app.bus_name);
        // When one process has registered several times, the first entry in the registry's order
        // is kept.
        if (pid && wanted.contains(*pid)) accessible.try_emplace(*pid, std::move(app));
      }
    }
    std::vector<std::shared_ptr<AxElement>> found;
    std::set<std::int32_t> done;
    for (const auto pid : pids) {
      // A repeated pid is skipped, because its reference and titles were already moved out on its
      // first turn.
      if (!done.insert(pid).second) continue;
      // A pid without titles gets an empty list from the map. With no bus entry either, it adds
      // nothing, so the result follows the order of `pids` but may be shorter and holds no null
      // elements.
      auto own = std::move(titles[pid]);
      if (const auto it = accessible.find(pid); it != accessible.end())
        found.push_back(std::make_shared<AtspiElement>(bus_, std::move(it->second), std::move(own)));
      else if (!own.empty())
        found.push_back(std::make_shared<X11Application>(std::move(own)));
    }
    return found;
  }

 private:
  // On the detection thread. The accessibility bus is looked for only on an existing session bus
  // (D-Bus would otherwise start one of its own); until it is found, a later probe looks again.
  void ensure_started() {
    if (bus_) return;
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS") && !std::getenv("AT_SPI_BUS_ADDRESS")) return;
    const auto now = std::chrono::steady_clock::now();
    if (now < next_attempt_) return;
    // Set before the attempt, so a failed one also counts: after an attempt begun at 0 s, probes
    // before 10 s return at once instead of waiting for the bus again.
    next_attempt_ = now + kReconnectInterval;
    bus_ = AtspiBus::connect();
  }

  static constexpr auto kReconnectInterval = std::chrono::seconds(10);
  std::shared_ptr<AtspiBus> bus_;
  // The default is the clock's epoch, so the first probe is normally not held back.
  std::chrono::steady_clock::time_point next_attempt_{};
  // The X11 connection is opened when this object is constructed and is not retried, whereas the
  // bus is first looked for on demand.
  X11Titles x11_;
};

}  // namespace

std::shared_ptr<Accessibility> make_linux_accessibility() {
  return std::make_shared<LinuxAccessibility>();
}

}  // namespace kelvanto::detect
