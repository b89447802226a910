#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvanto::detect {

struct RunningApp {
  std::optional<std::string> bundle_id;
  std::int32_t pid = -1;
};

// The machine's running applications by identifier and process, and their display names.
// Called from the detection and watcher threads; nothing here blocks for long.
class Workspace {
 public:
  virtual ~Workspace() = default;

  // In the platform's own stable order.
  virtual std::vector<RunningApp> running_applications() = 0;
  // None for a pid below 1 or a process without an identity.
  virtual std::optional<std::string> bundle_id_for_pid(std::int32_t pid) = 0;
  // The name users know the application by; none when it has none.
  virtual std::optional<std::string> localized_name(std::string_view bundle_id) = 0;
  // Processes started since the previous call (the first call only takes the baseline).
  virtual std::vector<RunningApp> launched_since_last_call() = 0;
};

// The first running application with exactly this identifier and a positive pid.
std::optional<std::int32_t> pid_for_bundle_id(Workspace& workspace, std::string_view bundle_id);
// Every running application's pid with exactly this identifier, positive and each once, in the
// workspace's order.
std::vector<std::int32_t> pids_for_bundle_id(Workspace& workspace, std::string_view bundle_id);

}  // namespace kelvanto::detect
