// The keychain on the Secret Service. Every call runs on a private main context with a deadline,
// so a service that never answers cannot hold a command; the collection is the default one and
// items carry only the attributes "service" and "account".
#include <libsecret/secret.h>

#include <chrono>

#include "kelvanto/calendar_remote/keychain.hpp"

namespace kelvanto::calendar_remote {
namespace {

constexpr guint kCallSeconds = 10;

const SecretSchema* schema() {
  // Items written by other tools with the same two attributes match as well.
  static const SecretSchema value = {"ing.kelvanto.app.calendar-remote",
                                     SECRET_SCHEMA_DONT_MATCH_NAME,
                                     {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                      {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                      {nullptr, {}}},
                                     0,
                                     nullptr,
                                     nullptr,
                                     nullptr,
                                     nullptr,
                                     nullptr,
                                     nullptr,
                                     nullptr};
  return &value;
}

std::int32_t status_of(const GError* error) {
  if (!error) return 0;
  if (error->domain == SECRET_ERROR && error->code == SECRET_ERROR_IS_LOCKED) return kKeychainLocked;
  if (error->domain == SECRET_ERROR && error->code == SECRET_ERROR_NO_SUCH_OBJECT) return kItemNotFound;
  if (error->domain == G_DBUS_ERROR || error->domain == G_IO_ERROR || error->domain == G_SPAWN_ERROR)
    return kServiceUnreachable;
  return kKeychainFailed;
}

// One asynchronous call on its own context, waited for until it ends or the deadline passes.
struct Call {
  GMainContext* context = g_main_context_new();
  GCancellable* cancellable = g_cancellable_new();
  GAsyncResult* result = nullptr;
  bool timed_out = false;

  Call() { g_main_context_push_thread_default(context); }
  ~Call() {
    if (result) g_object_unref(result);
    g_object_unref(cancellable);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;

  static void done(GObject*, GAsyncResult* result, gpointer self) {
    static_cast<Call*>(self)->result = G_ASYNC_RESULT(g_object_ref(result));
  }
  static gboolean expire(gpointer self) {
    auto* call = static_cast<Call*>(self);
    call->timed_out = true;
    g_cancellable_cancel(call->cancellable);
    return G_SOURCE_REMOVE;
  }
  void wait() {
    GSource* deadline = g_timeout_source_new_seconds(kCallSeconds);
    g_source_set_callback(deadline, expire, this, nullptr);
    g_source_attach(deadline, context);
    while (!result) g_main_context_iteration(context, TRUE);
    g_source_destroy(deadline);
    g_source_unref(deadline);
  }
  std::int32_t status(GError* error) const {
    if (!error) return 0;
    const std::int32_t code = timed_out ? kServiceUnreachable : status_of(error);
    g_error_free(error);
    return code;
  }
};

class SecretServiceKeychain final : public Keychain {
 public:
  std::int32_t add(std::string_view account, std::string_view bytes) override {
    const std::string name(account);
    Call call;
    SecretValue* value =
        secret_value_new(bytes.data(), static_cast<gssize>(bytes.size()), "application/json");
    GHashTable* attributes = attributes_for(name);
    secret_password_storev_binary(schema(), attributes, SECRET_COLLECTION_DEFAULT, label(name).c_str(), value,
                                  call.cancellable, Call::done, &call);
    call.wait();
    GError* error = nullptr;
    secret_password_store_finish(call.result, &error);
    g_hash_table_unref(attributes);
    secret_value_unref(value);
    return call.status(error);
  }

  std::int32_t remove(std::string_view account) override {
    const std::string name(account);
    Call call;
    GHashTable* attributes = attributes_for(name);
    secret_password_clearv(schema(), attributes, call.cancellable, Call::done, &call);
    call.wait();
    GError* error = nullptr;
    const gboolean removed = secret_password_clear_finish(call.result, &error);
    g_hash_table_unref(attributes);
    if (error) return call.status(error);
    return removed ? 0 : kItemNotFound;
  }

  Copied copy(std::string_view account) override {
    const std::string name(account);
    Call call;
    GHashTable* attributes = attributes_for(name);
    secret_password_lookupv(schema(), attributes, call.cancellable, Call::done, &call);
    call.wait();
    GError* error = nullptr;
    SecretValue* value = secret_password_lookup_binary_finish(call.result, &error);
    g_hash_table_unref(attributes);
    if (error) return {call.status(error), std::nullopt};
    if (!value) return {kItemNotFound, std::nullopt};
    gsize length = 0;
    const gchar* data = secret_value_get(value, &length);
    std::string bytes(data ? data : "", data ? length : 0);
    secret_value_unref(value);
    return {0, std::move(bytes)};
  }

 private:
  static GHashTable* attributes_for(const std::string& account) {
    GHashTable* attributes = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
    g_hash_table_insert(attributes, g_strdup("service"), g_strdup(std::string(kKeychainService).c_str()));
    g_hash_table_insert(attributes, g_strdup("account"), g_strdup(account.c_str()));
    return attributes;
  }
  static std::string label(const std::string& account) { return "Kelvanto calendar (" + account + ")"; }
};

}  // namespace

std::shared_ptr<Keychain> secret_service_keychain() {
  return std::make_shared<SecretServiceKeychain>();
}

}  // namespace kelvanto::calendar_remote
