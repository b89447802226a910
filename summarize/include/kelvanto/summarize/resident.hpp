#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelvanto/summarize/protocol.hpp"

// The summarizer companion kept running with "--serve", its model loaded, answering one request
// line after another.
namespace kelvanto::summarize {

inline constexpr std::string_view kSidecarFileName = "kelvanto-summarize-sidecar";
inline constexpr std::string_view kStderrDrainThreadName = "resident-summariser-stderr";
// Free-text lines of the companion's standard error kept for error messages.
inline constexpr std::size_t kStderrTailLines = 20;
// Longest standard-error line kept (the rest of it is dropped) and longest reply line accepted.
inline constexpr std::size_t kStderrLineBytes = 8 * 1024;
inline constexpr std::size_t kReplyLineBytes = 16 * 1024 * 1024;
// Machines with at least one byte and at most this much memory are small machines.
inline constexpr std::uint64_t kSmallMachineBytes = 8ull * 1024 * 1024 * 1024;

// Progress of a summary request (done, total), called on the drain thread.
using ProgressCallback = std::function<void(std::uint64_t done, std::uint64_t total)>;
using EnvPairs = std::vector<std::pair<std::string, std::string>>;

bool is_small_machine(std::uint64_t total_memory_bytes);

// "kelvanto-summarize-sidecar" beside the running program, when an entry of that name exists.
std::optional<std::filesystem::path> locate_summarizer_sidecar();
// The same beside `program`.
std::optional<std::filesystem::path> locate_summarizer_sidecar_beside(const std::filesystem::path& program);

// KELVANTO_SUMMARIZE_IDLE_SECS and KELVANTO_CHAT_CTX_CEIL ("8192" on small machines, else "16384").
EnvPairs resident_child_env(std::uint64_t idle_timeout_secs, std::uint64_t total_memory_bytes);

struct ReadReplyError {
  enum class Kind { closed, read, timeout };
  Kind kind;
  std::string message;
};

// Ends one companion from any thread, also while its user is inside an exchange (the program's
// shutdown does not wait for a warm-up or a summary to finish).
class ResidentSidecar;

class SidecarKillSwitch {
 public:
  void fire();

 private:
  friend class ResidentSidecar;
  std::mutex mutex_;
  int pid_ = 0;  // 0 once the companion is about to be reaped
};

// The handle of one running resident companion. Releasing it (or stop()) kills the companion's
// process group, reaps it, ends the drain thread and closes the pipes.
class ResidentSidecar {
 public:
  ResidentSidecar(ResidentSidecar&&) noexcept;
  ResidentSidecar& operator=(ResidentSidecar&&) noexcept;
  ~ResidentSidecar();

  void stop();

  // The companion's process id (for tests and logs).
  int pid() const;
  // The stderr tail joined by " | ".
  std::string stderr_tail() const;
  std::shared_ptr<SidecarKillSwitch> kill_switch() const;

  struct State;

 private:
  friend std::expected<ResidentSidecar, std::string> spawn_resident_summariser(const std::filesystem::path&,
                                                                                const EnvPairs&);
  friend std::expected<std::string, ReadReplyError> read_resident_reply(ResidentSidecar&,
                                                                        std::optional<std::chrono::seconds>);
  friend std::expected<SidecarResponse, std::string> resident_summariser_call(ResidentSidecar&, const SummaryRequest&,
                                                                              ProgressCallback);
  friend std::expected<std::string, std::string> resident_generate(ResidentSidecar&, const std::filesystem::path&,
                                                                   std::string_view, std::string_view,
                                                                   std::uint64_t);
  explicit ResidentSidecar(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Starts `path --serve` with the inherited environment plus `env`, three pipes and the drain thread.
std::expected<ResidentSidecar, std::string> spawn_resident_summariser(const std::filesystem::path& path,
                                                                       const EnvPairs& env);

// One summary exchange, its time-out from summary_ipc_timeout(). The callback receives progress
// until the call returns, never after.
std::expected<SidecarResponse, std::string> resident_summariser_call(ResidentSidecar& sidecar,
                                                                     const SummaryRequest& request,
                                                                     ProgressCallback progress);

// One generate exchange, its time-out from chat_ipc_timeout(); the text, empty when absent.
std::expected<std::string, std::string> resident_generate(ResidentSidecar& sidecar,
                                                          const std::filesystem::path& model_path,
                                                          std::string_view system, std::string_view user,
                                                          std::uint64_t max_new_tokens);

// One reply line. A time-out kills the companion ("resident chat sidecar timed out after {}s").
std::expected<std::string, ReadReplyError> read_resident_reply(ResidentSidecar& sidecar,
                                                               std::optional<std::chrono::seconds> timeout);

// At most one resident companion behind a lock its user holds for a whole exchange.
class SidecarLane {
 public:
  std::timed_mutex mutex;
  std::optional<ResidentSidecar> sidecar;  // guarded by mutex

  // spawn_resident_summariser for this lane: shut_down() reaches the companion even before it
  // enters the lane. Refused once the lane is shut down ("resident sidecar lane shut down").
  std::expected<ResidentSidecar, std::string> spawn(const std::filesystem::path& path, const EnvPairs& env);

  // Stops the lane's companion, if any (waits for the lane).
  void empty();

  // Kills every companion started for the lane, also one a user is exchanging with right now, so
  // that user lets go of the lane at once; then empties it. No companion is started afterwards.
  void shut_down();

 private:
  std::mutex switches_mutex_;
  bool shut_down_ = false;
  std::vector<std::weak_ptr<SidecarKillSwitch>> switches_;
};

}  // namespace kelvanto::summarize
