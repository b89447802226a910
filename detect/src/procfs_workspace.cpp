/*
 * Lists processes from /proc and names them by executable link and `comm`. Each query reads /proc
 * afresh; the only state kept is the pid list of the previous launch check, behind a mutex.
 * Display names come from desktop entries through GIO.
 */
#include "procfs_workspace.hpp"

#include <dirent.h>
#include <gio/gdesktopappinfo.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <mutex>
#include <set>

#include "kelvanto/detect/identity.hpp"

namespace kelvanto::detect {
namespace {

// Sorted ascending, which the binary search in `launched_since_last_call` relies on. Empty when
// /proc cannot be opened.
std::vector<std::int32_t> live_pids() {
  std::vector<std::int32_t> pids;
  DIR* dir = ::opendir("/proc");
  if (!dir) return pids;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    std::int32_t pid = 0;
    const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
    // The whole name must be a number: "412" is a pid, "self" is not.
    if (ec == std::errc() && end == name.data() + name.size() && pid > 0) pids.push_back(pid);
  }
  ::closedir(dir);
  std::ranges::sort(pids);
  return pids;
}

// A program name is short; more than this is not worth reading.
constexpr std::size_t kNameCap = 4096;

std::optional<std::string> exe_target(std::int32_t pid) {
  char buffer[kNameCap];
  const auto path = "/proc/" + std::to_string(pid) + "/exe";
  const auto got = ::readlink(path.c_str(), buffer, sizeof buffer);
  // Fails for processes that have exited or whose link may not be read. readlink adds no
  // terminator, hence the explicit length below.
  if (got <= 0) return std::nullopt;
  return std::string(buffer, static_cast<std::size_t>(got));
}

std::optional<std::string> comm(std::int32_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm", std::ios::binary);
  if (!in) return std::nullopt;
  std::string text(64, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  // A short read sets the stream's fail bit but gcount is still right: "bash" and its newline give
  // 5 bytes.
  text.resize(static_cast<std::size_t>(in.gcount()));
  return text;
}

class ProcfsWorkspace final : public Workspace {
 public:
  std::vector<RunningApp> running_applications() override {
    std::vector<RunningApp> apps;
    for (const auto pid : live_pids()) {
      if (auto id = bundle_id_for_pid(pid)) apps.push_back({std::move(id), pid});
    }
    return apps;
  }

  std::optional<std::string> bundle_id_for_pid(std::int32_t pid) override {
    if (pid < 1) return std::nullopt;
    const auto target = exe_target(pid);
    const auto name = comm(pid);
    // The views point into `target` and `name`, which outlive the call. Either may be empty, as
    // the process can exit between the two reads.
    return process_identity(target ? std::optional<std::string_view>(*target) : std::nullopt,
                            name ? std::optional<std::string_view>(*name) : std::nullopt);
  }

  std::optional<std::string> localized_name(std::string_view bundle_id) override {
    // The identifier becomes part of a file name, so it is checked before use.
    if (!is_safe_desktop_id(bundle_id)) return std::nullopt;
    const std::string file = std::string(bundle_id) + ".desktop";
    GDesktopAppInfo* info = g_desktop_app_info_new(file.c_str());
    if (!info) return std::nullopt;
    std::optional<std::string> name;
    // The text belongs to `info`, so it is copied before the unref.
    if (const char* text = g_app_info_get_name(G_APP_INFO(info)); text && *text) name = text;
    g_object_unref(info);
    return name;
  }

  // The first call only records a baseline and returns nothing. After {10, 20}, a scan of {10, 20,
  // 35} reports 35. A process that starts and exits between two calls is not seen, and an entry
  // may lack an identifier.
  std::vector<RunningApp> launched_since_last_call() override {
    const auto pids = live_pids();
    std::vector<RunningApp> launched;
    std::lock_guard lock(mutex_);
    if (baseline_taken_) {
      for (const auto pid : pids) {
        if (!std::ranges::binary_search(known_, pid)) launched.push_back({bundle_id_for_pid(pid), pid});
      }
    }
    baseline_taken_ = true;
    known_ = pids;
    return launched;
  }

 private:
  std::mutex mutex_;
  bool baseline_taken_ = false;
  // Pids of the previous call, ascending.
  std::vector<std::int32_t> known_;
};

}  // namespace

std::shared_ptr<Workspace> make_procfs_workspace() {
  return std::make_shared<ProcfsWorkspace>();
}

}  // namespace kelvanto::detect
