#include "logind_sleep.hpp"

#include <gio/gio.h>

#include <vector>

namespace kelvanto::detect {
namespace {

// The subscription delivers into a main context of its own; the watcher polls that context's
// wake-up descriptor and dispatches it, so no thread of GLib's runs our code.
class LogindSleepSignals final : public SleepSignals {
 public:
  static std::shared_ptr<LogindSleepSignals> connect() {
    auto self = std::shared_ptr<LogindSleepSignals>(new LogindSleepSignals);
    // Nobody owns the context while the watcher polls its descriptor: without this flag GLib wakes
    // only an owner's poll, and the signals would wait forever.
    self->context_ = g_main_context_new_with_flags(G_MAIN_CONTEXT_FLAGS_OWNERLESS_POLLING);
    g_main_context_push_thread_default(self->context_);
    GError* error = nullptr;
    self->bus_ = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
    if (self->bus_) {
      self->subscription_ = g_dbus_connection_signal_subscribe(
          self->bus_, "org.freedesktop.login1", "org.freedesktop.login1.Manager", "PrepareForSleep",
          "/org/freedesktop/login1", nullptr, G_DBUS_SIGNAL_FLAGS_NONE, &LogindSleepSignals::on_signal,
          self.get(), nullptr);
      // The match rule goes to the bus without a reply; a round trip on the same connection makes
      // sure the bus holds it before this returns, so a signal sent right after is not lost.
      if (GVariant* id = g_dbus_connection_call_sync(
              self->bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId",
              nullptr, G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr)) {
        g_variant_unref(id);
      }
    }
    g_main_context_pop_thread_default(self->context_);
    if (error) g_error_free(error);
    if (!self->bus_ || !self->find_fd()) return nullptr;
    return self;
  }

  ~LogindSleepSignals() override {
    if (bus_ && subscription_) g_dbus_connection_signal_unsubscribe(bus_, subscription_);
    if (bus_) g_object_unref(bus_);
    if (context_) {
      while (g_main_context_iteration(context_, FALSE)) {
      }
      g_main_context_unref(context_);
    }
  }

  int fd() const override { return fd_; }

  void dispatch(const std::function<void(bool)>& on_sleep) override {
    handler_ = &on_sleep;
    while (g_main_context_iteration(context_, FALSE)) {
    }
    handler_ = nullptr;
  }

 private:
  LogindSleepSignals() = default;

  bool find_fd() {
    if (!g_main_context_acquire(context_)) return false;
    gint priority = 0;
    gint timeout = 0;
    g_main_context_prepare(context_, &priority);
    std::vector<GPollFD> fds(8);
    const gint count =
        g_main_context_query(context_, priority, &timeout, fds.data(), static_cast<gint>(fds.size()));
    g_main_context_release(context_);
    if (count < 1) return false;
    fd_ = fds[0].fd;
    return true;
  }

  static void on_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                        GVariant* parameters, gpointer data) {
    auto* self = static_cast<LogindSleepSignals*>(data);
    if (!self->handler_ || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)"))) return;
    gboolean sleeping = FALSE;
    g_variant_get(parameters, "(b)", &sleeping);
    (*self->handler_)(sleeping != FALSE);
  }

  GMainContext* context_ = nullptr;
  GDBusConnection* bus_ = nullptr;
  guint subscription_ = 0;
  int fd_ = -1;
  const std::function<void(bool)>* handler_ = nullptr;
};

}  // namespace

std::shared_ptr<SleepSignals> make_logind_sleep_signals() {
  return LogindSleepSignals::connect();
}

}  // namespace kelvanto::detect
