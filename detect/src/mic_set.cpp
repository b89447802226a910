/*
 * Turns the audio server's process list into application identifiers. `refresh_mic_set` logs who
 * is capturing, and `audio_activity` sorts the identifiers into input and output. Both name a
 * process through `identify`, which asks the workspace when the server gave no identifier. The pid
 * lookups go the other way, from an identifier to running processes.
 */
#include "kelvanto/detect/mic_set.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "kelvanto/base/log.hpp"
#include "kelvanto/detect/identity.hpp"

namespace kelvanto::detect {
namespace {

constexpr std::string_view kWatcherTarget = "watcher";
constexpr std::string_view kModuleTarget = "kelvanto_detect::macos";

bool listed(const std::vector<std::string>& ids, const std::string& id) {
  return std::ranges::find(ids, id) != ids.end();
}

// The server's own identifier when present and non-empty, else the process's.
std::optional<std::string> identify(const AudioProcess& process, Workspace& workspace,
                                    std::optional<std::string>* fallback_out = nullptr) {
  // An empty identifier counts as missing. `fallback_out` is written only past this point, so the
  // log can tell which source named the process.
  if (process.bundle_id && !process.bundle_id->empty()) return process.bundle_id;
  auto fallback = workspace.bundle_id_for_pid(process.pid.value_or(-1));
  if (fallback_out) *fallback_out = fallback;
  return fallback;
}

}  // namespace

// The first match in the workspace's own order wins; entries without an identifier or with a pid
// below 1 are passed over.
std::optional<std::int32_t> pid_for_bundle_id(Workspace& workspace, std::string_view bundle_id) {
  for (const auto& app : workspace.running_applications()) {
    if (app.bundle_id && *app.bundle_id == bundle_id && app.pid > 0) return app.pid;
  }
  return std::nullopt;
}

std::vector<std::int32_t> pids_for_bundle_id(Workspace& workspace, std::string_view bundle_id) {
  std::vector<std::int32_t> pids;
  for (const auto& app : workspace.running_applications()) {
    if (app.bundle_id && *app.bundle_id == bundle_id && app.pid > 0 &&
        std::ranges::find(pids, app.pid) == pids.end())
      pids.push_back(app.pid);
  }
  return pids;
}

void refresh_mic_set(AudioSystem& audio, Workspace& workspace, const MicSetFilter& filter) {
  const auto processes = audio.processes();
  if (!processes) {
    base::log::warn(kWatcherTarget, "refresh_mic_set: CoreAudio error status={}", processes.error());
    return;
  }
  std::size_t capturing = 0;
  BundleSet set;
  std::vector<std::string> candidates;
  for (const auto& process : *processes) {
    // An unset flag counts as not capturing.
    if (!process.running_input.value_or(false)) continue;
    ++capturing;
    std::optional<std::string> fallback;
    const auto id = identify(process, workspace, &fallback);
    // Recorded before the filters, so the log also names processes that are then left out. With 5
    // processes, 3 of them capturing, one unidentified and one excluded, it shows capturing=3 and
    // post_filter=1.
    candidates.push_back(fmt::format("(pid={}, cf={}, fallback={})", process.pid.value_or(-1),
                                     log_optional(process.bundle_id), log_optional(fallback)));
    if (!id) continue;
    if (listed(filter.own_bundle_ids, *id) || listed(filter.excluded_bundle_ids, *id)) continue;
    set.insert(*id);
  }
  base::log::info(kWatcherTarget, "refresh_mic_set: processes={} capturing={} post_filter={} candidates=[{}]",
                  processes->size(), capturing, set.size(), fmt::join(candidates, ", "));
}

AudioActivity audio_activity(AudioSystem& audio, Workspace& workspace, AudioStatus& last_status) {
  const auto processes = audio.processes();
  if (!processes) {
    // Once per failure, not twice a second while the sound server is away.
    if (processes.error() != last_status) {
      base::log::warn(kModuleTarget, "audio_activity: CoreAudio error status={}", processes.error());
    }
    last_status = processes.error();
    return {};
  }
  // Zero marks success, so the same failure is logged again after a recovery: from 0, the results
  // -1, -1, success, -1 warn twice.
  last_status = 0;
  AudioActivity activity;
  for (const auto& process : *processes) {
    bool input = false;
    bool output = false;
    // Without an input flag a process can count only as playing; input unset and output true gives
    // output alone.
    if (process.running_input) {
      input = *process.running_input;
      output = process.running_output.value_or(false);
    } else {
      if (!process.running_output.value_or(false)) continue;
      output = true;
    }
    if (!input && !output) continue;
    const auto id = identify(process, workspace);
    if (!id) continue;
    if (input) activity.input.insert(*id);
    if (output) activity.output.insert(*id);
  }
  return activity;
}

}  // namespace kelvanto::detect
