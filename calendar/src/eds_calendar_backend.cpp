// evolution-data-server as the system calendar store. It asks no permission: a store that answers
// on the session bus is fully readable. Every call is bounded, so a registry or calendar factory
// that does not answer ends the call in seconds instead of after D-Bus's own 25 s.
#include <libecal/libecal.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "eds_event_mapping.hpp"
#include "kelvanto/base/log.hpp"
#include "kelvanto/calendar/system_calendar_backend.hpp"

namespace kelvanto::calendar {
namespace {

constexpr std::string_view kTarget = "kelvanto_calendar::eds";
constexpr std::chrono::seconds kCallLimit{5};
constexpr const char* kRegistryService = "org.gnome.evolution.dataserver.Sources5";
constexpr const char* kCalendarService = "org.gnome.evolution.dataserver.Calendar8";
// The factory's range check can be off by a zone's offset (instances of a zoned recurrence are
// tested as if their wall time were UTC), so it is asked for a day more on each side and the
// instances are filtered here.
constexpr time_t kRangePadSeconds = 86400;
// (guint32) -1: no wait for "connected", which needs the caller's main context iterated; the
// local backend answers at once, and every call is bounded anyway.
constexpr guint32 kNoConnectedWait = static_cast<guint32>(-1);

// A cancellable that cancels itself when the call has not ended within the limit.
class BoundedCall {
 public:
  BoundedCall() : cancellable_(g_cancellable_new()) {
    watchdog_ = std::thread([this] {
      std::unique_lock lock(mutex_);
      if (!ended_cv_.wait_for(lock, kCallLimit, [this] { return ended_; }))
        g_cancellable_cancel(cancellable_);
    });
  }
  ~BoundedCall() {
    {
      std::lock_guard lock(mutex_);
      ended_ = true;
    }
    ended_cv_.notify_all();
    watchdog_.join();
    g_object_unref(cancellable_);
  }
  BoundedCall(const BoundedCall&) = delete;
  BoundedCall& operator=(const BoundedCall&) = delete;

  GCancellable* cancellable() const { return cancellable_; }

 private:
  GCancellable* cancellable_;
  std::mutex mutex_;
  std::condition_variable ended_cv_;
  bool ended_ = false;
  std::thread watchdog_;
};

std::string error_text(GError* error) {
  std::string text = error != nullptr && error->message != nullptr ? error->message : "unknown error";
  g_clear_error(&error);
  return text;
}

// Whether the service answers a ping within the limit. The library's own calls wait for D-Bus's
// 25 s and do not all heed a cancellable, so a stopped or hung service is caught here first.
bool service_answers(const char* name) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    base::log::warn(kTarget, "no session bus: {}", error_text(error));
    return false;
  }
  GVariant* reply = g_dbus_connection_call_sync(
      bus, name, "/", "org.freedesktop.DBus.Peer", "Ping", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE,
      static_cast<gint>(std::chrono::milliseconds(kCallLimit).count()), nullptr, &error);
  g_object_unref(bus);
  if (reply == nullptr) {
    base::log::warn(kTarget, "{} does not answer: {}", name, error_text(error));
    return false;
  }
  g_variant_unref(reply);
  return true;
}

struct InstanceSink {
  std::string calendar_id;
  ICalTimezone* local = nullptr;
  std::vector<RawCalendarEvent>* out = nullptr;
};

gboolean collect_instance(ICalComponent* component, ICalTime* start, ICalTime* end, gpointer data,
                          GCancellable*, GError**) {
  auto* sink = static_cast<InstanceSink*>(data);
  sink->out->push_back(raw_event_from_component(component, start, end, sink->local, sink->calendar_id));
  return TRUE;
}

class EdsCalendarBackend final : public SystemCalendarBackend {
 public:
  ~EdsCalendarBackend() override {
    if (registry_ != nullptr) g_object_unref(registry_);
  }

  bool available() override { return registry() != nullptr; }

  int authorization_status() override { return kStoreStatusFullAccess; }

  void request_full_access(std::function<void(bool)> done) override { done(true); }

  std::vector<CalendarInfo> calendars() override {
    ESourceRegistry* sources = registry();
    if (sources == nullptr) return {};
    std::vector<CalendarInfo> out;
    GList* enabled = e_source_registry_list_enabled(sources, E_SOURCE_EXTENSION_CALENDAR);
    for (GList* item = enabled; item != nullptr; item = item->next) {
      auto* source = static_cast<ESource*>(item->data);
      const gchar* uid = e_source_get_uid(source);
      const gchar* name = e_source_get_display_name(source);
      out.push_back({uid ? uid : "", name ? name : ""});
    }
    g_list_free_full(enabled, g_object_unref);
    // The registry lists in no fixed order.
    std::ranges::sort(out, [](const CalendarInfo& a, const CalendarInfo& b) {
      return std::tie(a.title, a.id) < std::tie(b.title, b.id);
    });
    return out;
  }

  std::vector<RawCalendarEvent> events(double start_seconds, double end_seconds,
                                       std::span<const std::string> calendar_ids) override {
    ESourceRegistry* sources = registry();
    if (sources == nullptr || !service_answers(kCalendarService)) return {};
    std::vector<RawCalendarEvent> out;
    ICalTimezone* local = local_timezone();
    for (const std::string& id : calendar_ids) {
      ESource* source = e_source_registry_ref_source(sources, id.c_str());
      if (source == nullptr) continue;
      read_instances(source, id, local, static_cast<time_t>(start_seconds) - kRangePadSeconds,
                     static_cast<time_t>(end_seconds) + kRangePadSeconds, out);
      g_object_unref(source);
    }
    std::erase_if(out, [&](const RawCalendarEvent& e) {
      return !(e.start_seconds <= end_seconds && e.end_seconds > start_seconds);
    });
    return out;
  }

 private:
  // Made on first use and kept for this source object's one piece of work.
  ESourceRegistry* registry() {
    if (registry_ != nullptr || registry_failed_) return registry_;
    if (!service_answers(kRegistryService)) {
      registry_failed_ = true;
      return nullptr;
    }
    BoundedCall call;
    GError* error = nullptr;
    registry_ = e_source_registry_new_sync(call.cancellable(), &error);
    if (registry_ == nullptr) {
      registry_failed_ = true;
      base::log::warn(kTarget, "calendar registry unavailable: {}", error_text(error));
    }
    return registry_;
  }

  static void read_instances(ESource* source, const std::string& id, ICalTimezone* local, time_t start,
                             time_t end, std::vector<RawCalendarEvent>& out) {
    BoundedCall call;
    GError* error = nullptr;
    EClient* client = e_cal_client_connect_sync(source, E_CAL_CLIENT_SOURCE_TYPE_EVENTS, kNoConnectedWait,
                                                call.cancellable(), &error);
    if (client == nullptr) {
      base::log::warn(kTarget, "calendar {} could not be opened: {}", id, error_text(error));
      return;
    }
    auto* calendar = E_CAL_CLIENT(client);
    if (local != nullptr) e_cal_client_set_default_timezone(calendar, local);
    InstanceSink sink{id, local, &out};
    e_cal_client_generate_instances_sync(calendar, start, end, call.cancellable(), collect_instance, &sink);
    if (g_cancellable_is_cancelled(call.cancellable())) {
      base::log::warn(kTarget, "calendar {} did not answer in time", id);
    }
    g_object_unref(client);
  }

  ESourceRegistry* registry_ = nullptr;
  bool registry_failed_ = false;
};

}  // namespace

std::unique_ptr<SystemCalendarBackend> make_eds_calendar_backend() {
  return std::make_unique<EdsCalendarBackend>();
}

}  // namespace kelvanto::calendar
