/*
 * Runs a small D-Bus service on a thread of its own, with calls going both ways. The constructor
 * returns once serve() has either gained the name or failed. Registrations then arrive on the
 * service thread through on_method and are queued for wait_for_item, while menu and click make
 * blocking calls to the item from the caller's thread over the same connection. The mutex guards
 * the state, the loop pointer and the item list. Callers must be done before the destructor runs,
 * since the service thread closes the connection on its way out.
 */
#pragma once

#include <gio/gio.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kelvanto::shell_gtk::testing {

// A panel's side of tray icons on the session bus: owns "org.kde.StatusNotifierWatcher" on its own connection
// and thread, records the items that register, and reads their menus as a panel would
// (com.canonical.dbusmenu).
class StatusNotifierWatcher {
 public:
  // The defaults stand for properties that a reply leaves out: an entry without "enabled" counts
  // as enabled, and one without "type" is no separator.
  struct MenuEntry {
    int id = 0;
    std::string label;
    bool enabled = true;
    bool separator = false;
  };

  StatusNotifierWatcher() {
    std::unique_lock lock(mutex_);
    thread_ = std::thread([this] { serve(); });
    // Waiting releases the mutex, which serve() needs to publish its result. Because serve() sets
    // connection_ before that, callers can use the connection afterwards without locking.
    changed_.wait(lock, [&] { return state_ != State::starting; });
  }

  ~StatusNotifierWatcher() {
    {
      std::lock_guard lock(mutex_);
      // serve() clears the pointer under this mutex before it releases the loop, so a non-null
      // pointer here still refers to a live loop.
      if (loop_) g_main_loop_quit(loop_);
    }
    thread_.join();
  }

  // False covers each way to fail: no bus connection, no exported object, or a name that somebody
  // else holds.
  bool owns_name() const {
    std::lock_guard lock(mutex_);
    return state_ == State::serving;
  }

  // The first registered item as (bus name, object path); waits up to `limit`.
  std::optional<std::pair<std::string, std::string>> wait_for_item(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    // An item that registered earlier is returned at once. It stays in the list, so a later call
    // gets the same one.
    if (!changed_.wait_for(lock, limit, [&] { return !items_.empty(); })) return std::nullopt;
    return items_.front();
  }

  // The top-level entries of the item's menu, in order; empty when it cannot be read. Must not be called
  // from the thread whose loop serves the item.
  std::vector<MenuEntry> menu(const std::pair<std::string, std::string>& item) {
    const auto path = menu_path(item);
    std::vector<MenuEntry> entries;
    if (!path) return entries;
    // Asks for the layout from the root entry 0, at full depth (-1) and with no filter on
    // properties. In the reply, child 1 is the root entry after the revision number, and child 2
    // of that is its list of children.
    GVariant* reply = call(item.first, *path, "com.canonical.dbusmenu", "GetLayout",
                           g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), "(u(ia{sv}av))");
    if (!reply) return entries;
    GVariant* layout = g_variant_get_child_value(reply, 1);
    GVariant* children = g_variant_get_child_value(layout, 2);
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
      GVariant* boxed = g_variant_get_child_value(children, i);
      GVariant* child = g_variant_get_variant(boxed);
      MenuEntry entry;
      GVariant* properties = nullptr;
      // The last null skips the entry's own children, which keeps the result to the top level. The
      // properties come as a new reference, released below.
      g_variant_get(child, "(i@a{sv}@av)", &entry.id, &properties, nullptr);
      const char* text = nullptr;
      // The text is borrowed from the properties, so it must be copied into the entry before they
      // are released.
      if (g_variant_lookup(properties, "label", "&s", &text)) entry.label = text;
      const char* type = nullptr;
      entry.separator = g_variant_lookup(properties, "type", "&s", &type) && std::string(type) == "separator";
      // GLib writes a gboolean, which is an int, so the bool field cannot be filled directly.
      gboolean enabled = TRUE;
      if (g_variant_lookup(properties, "enabled", "b", &enabled)) entry.enabled = enabled;
      entries.push_back(std::move(entry));
      g_variant_unref(properties);
      g_variant_unref(child);
      g_variant_unref(boxed);
    }
    g_variant_unref(children);
    g_variant_unref(layout);
    g_variant_unref(reply);
    return entries;
  }

  // Clicks a menu entry as a panel does.
  bool click(const std::pair<std::string, std::string>& item, int entry_id) {
    // True means that the item answered the event, not that a handler ran; a caller who needs that
    // must watch the handler itself.
    const auto path = menu_path(item);
    if (!path) return false;
    GVariant* reply = call(item.first, *path, "com.canonical.dbusmenu", "Event",
                           g_variant_new("(isvu)", entry_id, "clicked", g_variant_new_int32(0), 0u), nullptr);
    if (reply) g_variant_unref(reply);
    return reply != nullptr;
  }

 private:
  // The state leaves starting once, when serve() knows its result, and does not change after that.
  enum class State { starting, serving, failed };

  static constexpr const char* kInterface = R"XML(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)XML";

  std::optional<std::string> menu_path(const std::pair<std::string, std::string>& item) {
    GVariant* reply = call(item.first, item.second, "org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu"), "(v)");
    if (!reply) return std::nullopt;
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    std::optional<std::string> path;
    // Only a value of object path type is taken; with any other type the item counts as having no
    // menu.
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH)) path = g_variant_get_string(value, nullptr);
    g_variant_unref(value);
    g_variant_unref(reply);
    return path;
  }

  // Returns a reference the caller must release, or null after marking the test as failed. It
  // blocks for up to 5 seconds, and a null reply_type accepts a reply of any shape.
  GVariant* call(const std::string& bus_name, const std::string& path, const char* interface,
                 const char* method, GVariant* args, const char* reply_type) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        connection_, bus_name.c_str(), path.c_str(), interface, method, args,
        reply_type ? G_VARIANT_TYPE(reply_type) : nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (error) {
      ADD_FAILURE() << method << ": " << error->message;
      g_error_free(error);
    }
    return reply;
  }

  void serve() {
    GMainContext* context = g_main_context_new();
    // Must come before the object is registered: GDBus delivers its method calls to the context
    // that is the thread's default at that moment.
    g_main_context_push_thread_default(context);
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (address) {
      // A private connection makes the watcher a separate client from the shell in the same
      // process, and closing it leaves the process's shared connection alone.
      connection_ = g_dbus_connection_new_for_address_sync(
          address,
          GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                               G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, &error);
      g_free(address);
    }
    guint registration = 0;
    if (connection_) {
      GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kInterface, nullptr);
      static const GDBusInterfaceVTable vtable = {on_method, on_property, nullptr, {}};
      registration = g_dbus_connection_register_object(connection_, "/StatusNotifierWatcher",
                                                       node->interfaces[0], &vtable, this, nullptr, nullptr);
      g_dbus_node_info_unref(node);
    }
    bool owned = false;
    // The object is exported before the name is requested, so whoever sees the name appear can
    // already call it.
    if (registration) {
      GVariant* reply = g_dbus_connection_call_sync(
          connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
          g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u), G_VARIANT_TYPE("(u)"),
          G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
      if (reply) {
        guint32 answer = 0;
        g_variant_get(reply, "(u)", &answer);
        owned = answer == 1;  // the primary owner
        g_variant_unref(reply);
      }
    }
    if (error) {
      ADD_FAILURE() << "status notifier watcher: " << error->message;
      g_error_free(error);
    }
    // The loop is created even after a failure, so that both outcomes share the cleanup below;
    // only a served name runs it.
    GMainLoop* loop = g_main_loop_new(context, FALSE);
    {
      std::lock_guard lock(mutex_);
      state_ = owned ? State::serving : State::failed;
      loop_ = loop;
    }
    changed_.notify_all();
    if (owned) g_main_loop_run(loop);
    {
      std::lock_guard lock(mutex_);
      loop_ = nullptr;
    }
    if (registration) g_dbus_connection_unregister_object(connection_, registration);
    if (connection_) {
      g_dbus_connection_close_sync(connection_, nullptr, nullptr);
      g_object_unref(connection_);
    }
    g_main_loop_unref(loop);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }

  static void on_method(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
                        const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                        gpointer data) {
    auto* self = static_cast<StatusNotifierWatcher*>(data);
    if (std::string(method) == "RegisterStatusNotifierItem") {
      const char* service = nullptr;
      g_variant_get(parameters, "(&s)", &service);
      // Items register either their object path or their bus name.
      const std::string given = service;
      // For example, "/org/example/Item" from sender ":1.42" becomes (":1.42",
      // "/org/example/Item"), while "org.example.Item" becomes ("org.example.Item",
      // "/StatusNotifierItem").
      auto item = given.starts_with("/") ? std::make_pair(std::string(sender), given)
                                         : std::make_pair(given, std::string("/StatusNotifierItem"));
      {
        std::lock_guard lock(self->mutex_);
        self->items_.push_back(std::move(item));
      }
      self->changed_.notify_all();
    }
    // Every call gets an empty reply, including a host's registration, which is not recorded.
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  static GVariant* on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                               GError**, gpointer data) {
    auto* self = static_cast<StatusNotifierWatcher*>(data);
    const std::string property = name;
    if (property == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
    if (property == "ProtocolVersion") return g_variant_new_int32(0);
    // The interface declares three properties, so what is left here is the item list. An entry
    // joins both parts, as in ":1.42/StatusNotifierItem".
    std::lock_guard lock(self->mutex_);
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("as"));
    for (const auto& [bus_name, path] : self->items_) {
      g_variant_builder_add(&builder, "s", (bus_name + path).c_str());
    }
    return g_variant_builder_end(&builder);
  }

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  State state_ = State::starting;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* connection_ = nullptr;
  // Kept in order of arrival and never shortened; an item that registers twice is listed twice.
  std::vector<std::pair<std::string, std::string>> items_;
  std::thread thread_;
};

}  // namespace kelvanto::shell_gtk::testing
