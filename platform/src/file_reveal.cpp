/*
 * Shows a file in the desktop's file manager. reveal_in_file_manager first asks over D-Bus, which
 * can select the file itself, and if that fails opens the parent folder with xdg-open. When the
 * test variable names a log, the request is written there and neither is tried.
 */
#include "kelvanto/platform/file_reveal.hpp"

#include <gio/gio.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <system_error>
#include <thread>
#include <vector>

extern char** environ;

namespace kelvanto::platform {
namespace {

// Bounds how long the caller is held waiting for the file manager's reply before the fallback is
// tried.
constexpr int kShowItemsTimeoutMs = 3000;

bool show_items_over_dbus(const std::filesystem::path& file) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    g_clear_error(&error);
    return false;
  }
  // Needs an absolute path; a relative one fails here and leads to the fallback.
  gchar* uri = g_filename_to_uri(file.c_str(), nullptr, &error);
  if (uri == nullptr) {
    g_clear_error(&error);
    g_object_unref(bus);
    return false;
  }
  const gchar* uris[] = {uri, nullptr};
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
      "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, kShowItemsTimeoutMs,
      nullptr, &error);
  g_free(uri);
  // The session bus connection is shared within the process; this gives back only our reference.
  g_object_unref(bus);
  if (reply == nullptr) {
    g_clear_error(&error);
    return false;
  }
  g_variant_unref(reply);
  return true;
}

std::expected<void, std::string> open_folder(const std::filesystem::path& folder) {
  std::string program = "xdg-open";
  std::string argument = folder.string();
  // posix_spawnp takes non-const pointers, hence the local strings, which must outlive the call.
  std::vector<char*> argv{program.data(), argument.data(), nullptr};
  pid_t pid = 0;
  const int failed = posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ);
  // posix_spawnp returns its error number directly instead of setting errno.
  if (failed != 0) return std::unexpected(std::error_code(failed, std::system_category()).message());
  // Waits for the child so that it does not remain a zombie, without holding the caller. Its exit
  // status is dropped, so success means only that it started.
  std::thread([pid] {
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

std::expected<void, std::string> record_reveal(const char* log_path, const std::filesystem::path& file) {
  std::ofstream log(log_path, std::ios::app);
  log << "-R " << file.string() << '\n';
  if (!log) return std::unexpected(std::string(std::strerror(errno)));
  return {};
}

}  // namespace

std::expected<void, std::string> reveal_in_file_manager(const std::filesystem::path& file) {
  if (const char* log = std::getenv(kTestRevealLogVariable); log != nullptr && *log != '\0')
    return record_reveal(log, file);
  if (show_items_over_dbus(file)) return {};
  return open_folder(file.parent_path());
}

}  // namespace kelvanto::platform
