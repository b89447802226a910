/*
 * Runs a long-lived companion process that answers one JSON line per request, and keeps a lane
 * through which it can be shut down from another thread. Spawning starts the process with a thread
 * that drains its standard error, where progress lines and last words arrive. Each exchange puts a
 * callback in the progress slot, writes a request line and reads one reply line. Stopping kills
 * and reaps the companion, then joins the drain. A kill switch shared with the lane can end the
 * companion without touching the handle.
 */
#include "kelvanto/summarize/resident.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <thread>

#include "kelvanto/base/thread_name.hpp"
#include "kelvanto/base/unicode.hpp"
#include "kelvanto/platform/line_reader.hpp"
#include "kelvanto/platform/pipe_io.hpp"
#include "kelvanto/platform/subprocess.hpp"
#include "kelvanto/summarize/timeouts.hpp"
#include "stderr_drain.hpp"

namespace kelvanto::summarize {
namespace {

// How long a reply reader that saw the companion's output end waits for the drain to take in the
// companion's last words, so the error message carries them.
constexpr std::chrono::seconds kDrainSettle{1};

}  // namespace

// What the drain thread shares with the handle.
struct DrainShared {
  detail::StderrTail tail;
  std::mutex progress_mutex;
  ProgressCallback progress;  // only between the start and the end of a summary exchange
  std::mutex done_mutex;
  std::condition_variable done_changed;
  // Guarded by done_mutex and set once, when the drain has reached its end.
  bool done = false;
};

// Lives behind a pointer, so moving the handle leaves these members where they are. The drain has
// to be joined before a State is destroyed, because destroying a joinable std::thread ends the
// program.
struct ResidentSidecar::State {
  platform::Subprocess child;
  std::optional<platform::LineReader> stdout_reader;
  std::shared_ptr<DrainShared> shared = std::make_shared<DrainShared>();
  platform::UniqueFd cancel_read;
  platform::UniqueFd cancel_write;
  std::thread drain;
  // Shared so that a switch obtained by another thread stays valid after the handle is gone; the
  // lane itself keeps weak pointers.
  std::shared_ptr<SidecarKillSwitch> kill_switch = std::make_shared<SidecarKillSwitch>();
  bool stopped = false;

  explicit State(platform::Subprocess process) : child(std::move(process)) {}
};

namespace {

// Holds a callback in the progress slot for the length of one exchange.
class ProgressSlotGuard {
 public:
  // The slot holds one callback, so exchanges on the same sidecar must not overlap.
  ProgressSlotGuard(DrainShared& shared, ProgressCallback callback) : shared_(shared) {
    std::lock_guard lock(shared_.progress_mutex);
    shared_.progress = std::move(callback);
  }
  ~ProgressSlotGuard() {
    // Declared before the lock and so destroyed after it: whatever the callback owns is released
    // with the mutex already free.
    ProgressCallback released;
    std::lock_guard lock(shared_.progress_mutex);
    released.swap(shared_.progress);
  }
  ProgressSlotGuard(const ProgressSlotGuard&) = delete;
  ProgressSlotGuard& operator=(const ProgressSlotGuard&) = delete;

 private:
  DrainShared& shared_;
};

// Body of the drain thread. It owns the error pipe and its own reference to the shared part.
// Callbacks run on this thread with the slot locked, so a callback must not start an exchange on
// the same sidecar or stop it.
void summariser_output_reader(platform::UniqueFd err, int cancel_fd, std::shared_ptr<DrainShared> shared) {
  base::set_current_thread_name(kStderrDrainThreadName);
  detail::drain_companion_stderr(err.get(), cancel_fd, shared->tail, [&](std::uint64_t done, std::uint64_t total) {
    // Called under the slot's lock, so no call can come after the exchange has emptied it.
    std::lock_guard lock(shared->progress_mutex);
    if (shared->progress) shared->progress(done, total);
  });
  err.reset();
  // The flag changes under the mutex, so a reader about to wait for it cannot miss the
  // notification.
  std::lock_guard lock(shared->done_mutex);
  shared->done = true;
  shared->done_changed.notify_all();
}

std::string timed_out_text(std::chrono::seconds timeout) {
  return fmt::format("resident chat sidecar timed out after {}s", timeout.count());
}

// Writes one request line; a time-out kills the companion as the reply time-out does.
std::expected<void, std::string> write_request(ResidentSidecar::State& state, const std::string& json,
                                               std::optional<std::chrono::seconds> timeout) {
  // The newline ends the request, as the pipe stays open for the next one.
  const std::string line = json + "\n";
  const auto wrote = platform::write_all(state.child.stdin_pipe().get(), line, platform::deadline_after(timeout));
  if (!wrote) return std::unexpected(fmt::format("write to resident sidecar: {}", wrote.error().message()));
  if (*wrote == platform::WriteOutcome::timed_out) {
    state.child.kill_group();
    return std::unexpected(timed_out_text(*timeout));
  }
  return {};
}

}  // namespace

// Zero is not small, so a machine reporting 0 bytes gets the larger ceiling in resident_child_env.
// The upper limit itself still counts as small.
bool is_small_machine(std::uint64_t total_memory_bytes) {
  return total_memory_bytes >= 1 && total_memory_bytes <= kSmallMachineBytes;
}

// A program path without a directory gives nothing. The status call does not follow links, so a
// dangling link still counts as found, and whether the file can be run is not checked here.
std::optional<std::filesystem::path> locate_summarizer_sidecar_beside(const std::filesystem::path& program) {
  if (!program.has_parent_path()) return std::nullopt;
  auto path = program.parent_path() / kSidecarFileName;
  std::error_code error;
  (void)std::filesystem::symlink_status(path, error);
  if (error) return std::nullopt;
  return path;
}

std::optional<std::filesystem::path> locate_summarizer_sidecar() {
  const auto program = platform::current_executable_path();
  if (!program) return std::nullopt;
  return locate_summarizer_sidecar_beside(*program);
}

// The ceiling follows from the memory alone: "8192" on a small machine, "16384" on a larger one or
// when the size is given as 0.
EnvPairs resident_child_env(std::uint64_t idle_timeout_secs, std::uint64_t total_memory_bytes) {
  return {{"KELVANTO_SUMMARIZE_IDLE_SECS", std::to_string(idle_timeout_secs)},
          {"KELVANTO_CHAT_CTX_CEIL", is_small_machine(total_memory_bytes) ? "8192" : "16384"}};
}

// Sets the pid without the switch's lock, which is fine as long as nobody else can have the switch
// yet; kill_switch() needs the finished handle.
ResidentSidecar::ResidentSidecar(std::unique_ptr<State> state) : state_(std::move(state)) {
  state_->kill_switch->pid_ = state_->child.pid();
}
ResidentSidecar::ResidentSidecar(ResidentSidecar&&) noexcept = default;
// The current companion is stopped before its State is replaced, as the drain must be joined
// first. The source is left without a State, which makes its own stop() do nothing.
ResidentSidecar& ResidentSidecar::operator=(ResidentSidecar&& other) noexcept {
  if (this != &other) {
    stop();
    state_ = std::move(other.state_);
  }
  return *this;
}
ResidentSidecar::~ResidentSidecar() { stop(); }

int ResidentSidecar::pid() const { return state_ ? state_->child.pid() : -1; }

// Needs a handle that still has its State, unlike pid() and stderr_tail(), which also answer for
// one that was moved from.
std::shared_ptr<SidecarKillSwitch> ResidentSidecar::kill_switch() const { return state_->kill_switch; }

// The negative pid addresses the whole process group. Firing only sends the signal; reaping and
// joining remain the work of stop(). After stop() the pid is 0 and firing does nothing.
void SidecarKillSwitch::fire() {
  std::lock_guard lock(mutex_);
  // The companion is not reaped while the lock is held, so its group id is still its own.
  if (pid_ > 0) (void)::kill(-pid_, SIGKILL);
}

std::string ResidentSidecar::stderr_tail() const { return state_ ? state_->shared->tail.joined() : std::string(); }

// Runs its work once, however often it is called; the destructor and move assignment rely on that.
void ResidentSidecar::stop() {
  if (!state_ || state_->stopped) return;
  State& state = *state_;
  state.stopped = true;
  {
    // The switch is disarmed before the companion is reaped. Once it is reaped, the system may
    // give its id to another process, and a late fire() would hit that group.
    std::lock_guard lock(state.kill_switch->mutex_);
    state.kill_switch->pid_ = 0;
  }
  state.child.kill_group();
  (void)state.child.wait();
  // Everything in the companion's group is gone; only a holder that left the group could keep
  // standard error open, and the wake-up ends the drain regardless.
  if (state.drain.joinable()) {
    (void)!::write(state.cancel_write.get(), "x", 1);
    // The State's descriptors stay open until here because the thread may still be reading the
    // wake-up pipe.
    state.drain.join();
  }
  state.child.stdin_pipe().reset();
  // The reader was built on the raw descriptor of the output pipe, so it goes before that pipe is
  // closed.
  state.stdout_reader.reset();
  state.child.stdout_pipe().reset();
  std::lock_guard lock(state.shared->progress_mutex);
  state.shared->progress = nullptr;
}

// Starts the companion in serving mode and hands back a handle only once the drain is running. A
// failure after the spawn drops the local State, whose drain has not started.
std::expected<ResidentSidecar, std::string> spawn_resident_summariser(const std::filesystem::path& path,
                                                                       const EnvPairs& env) {
  platform::SpawnOptions options;
  options.program = path;
  options.args = {"--serve"};
  options.env = env;
  auto child = platform::Subprocess::spawn(options);
  if (!child) return std::unexpected(fmt::format("spawn resident sidecar {}: {}", path.string(), child.error().message()));
  auto state = std::make_unique<ResidentSidecar::State>(std::move(*child));
  state->stdout_reader.emplace(state->child.stdout_pipe().get(), 8192);
  int wake[2];
  // Close-on-exec keeps both ends of the wake-up pipe out of programs started later.
  if (::pipe2(wake, O_CLOEXEC) != 0) {
    return std::unexpected(fmt::format("spawn resident sidecar stderr drain: {}",
                                       std::error_code(errno, std::system_category()).message()));
  }
  state->cancel_read.reset(wake[0]);
  state->cancel_write.reset(wake[1]);
  try {
    // The error pipe moves into the thread, which closes it when done. The wake-up end is passed
    // as a bare descriptor, so the State must outlive the thread.
    state->drain = std::thread(summariser_output_reader, std::move(state->child.stderr_pipe()),
                               state->cancel_read.get(), state->shared);
  } catch (const std::system_error& error) {
    // Releasing the state closes the pipes, and the companion with them.
    return std::unexpected(fmt::format("spawn resident sidecar stderr drain: {}", error.code().message()));
  }
  return ResidentSidecar(std::move(state));
}

// Reads one reply line and sorts failures by kind, so the caller can tell a closed stream from a
// time-out or a read error. Nothing in a reply says which request it answers, so replies are
// matched by order alone.
std::expected<std::string, ReadReplyError> read_resident_reply(ResidentSidecar& sidecar,
                                                               std::optional<std::chrono::seconds> timeout) {
  using Status = platform::LineReader::Status;
  auto& state = *sidecar.state_;
  auto read = state.stdout_reader->read_line({.deadline = platform::deadline_after(timeout),
                                              .max_line = kReplyLineBytes,
                                              .overflow = platform::LineReader::Overflow::fail});
  switch (read.status) {
    case Status::line:
      if (!base::unicode::is_valid_utf8(read.line))
        return std::unexpected(
            ReadReplyError{ReadReplyError::Kind::read, "read from resident sidecar: stream did not contain valid UTF-8"});
      return std::move(read.line);
    case Status::eof: {
      auto& shared = *state.shared;
      std::unique_lock lock(shared.done_mutex);
      // The two streams end independently, so the drain may still be reading. If it does not
      // finish in time, the message carries what the tail holds by then.
      shared.done_changed.wait_for(lock, kDrainSettle, [&] { return shared.done; });
      lock.unlock();
      return std::unexpected(ReadReplyError{
          ReadReplyError::Kind::closed, fmt::format("resident sidecar closed stdout: {}", shared.tail.joined())});
    }
    case Status::too_long:
      return std::unexpected(
          ReadReplyError{ReadReplyError::Kind::read, "read from resident sidecar: reply line too long"});
    case Status::timeout:
      // Without the kill, a late reply would stay in the pipe and be taken as the answer to the
      // next request.
      state.child.kill_group();
      return std::unexpected(ReadReplyError{ReadReplyError::Kind::timeout, timed_out_text(*timeout)});
    case Status::error:
    case Status::cancelled:
      break;
  }
  return std::unexpected(
      ReadReplyError{ReadReplyError::Kind::read, fmt::format("read from resident sidecar: {}", read.error.message())});
}

// Encoding comes first, so a request that cannot be encoded never reaches the companion. The slot
// is filled before the write, so early progress lines find the callback, and emptied on every
// return.
std::expected<SidecarResponse, std::string> resident_summariser_call(ResidentSidecar& sidecar,
                                                                     const SummaryRequest& request,
                                                                     ProgressCallback progress) {
  auto json = encode_request(request);
  if (!json) return std::unexpected(fmt::format("encode resident request: {}", json.error().to_string()));
  auto& state = *sidecar.state_;
  const ProgressSlotGuard slot(*state.shared, std::move(progress));
  const auto timeout = summary_ipc_timeout();
  if (auto wrote = write_request(state, *json, timeout); !wrote) return std::unexpected(std::move(wrote.error()));
  auto line = read_resident_reply(sidecar, timeout);
  if (!line) return std::unexpected(std::move(line.error().message));
  auto response = decode_sidecar_response(base::unicode::trim(*line));
  if (!response) return std::unexpected(fmt::format("parse resident reply: {}", response.error().to_string()));
  // An error member wins, even when the reply carries a summary as well.
  if (response->error) return std::unexpected(std::move(*response->error));
  return std::move(*response);
}

// Follows the same steps as the summary call, but under the chat time-out and with the generate
// decoder.
std::expected<std::string, std::string> resident_generate(ResidentSidecar& sidecar,
                                                          const std::filesystem::path& model_path,
                                                          std::string_view system, std::string_view user,
                                                          std::uint64_t max_new_tokens) {
  const GenerateRequest request{model_path, std::string(system), std::string(user), max_new_tokens};
  auto json = encode_request(request);
  if (!json) return std::unexpected(fmt::format("encode generate request: {}", json.error().to_string()));
  auto& state = *sidecar.state_;
  // Progress lines of a generate request reach nobody.
  const ProgressSlotGuard slot(*state.shared, nullptr);
  const auto timeout = chat_ipc_timeout();
  if (auto wrote = write_request(state, *json, timeout); !wrote) return std::unexpected(std::move(wrote.error()));
  auto line = read_resident_reply(sidecar, timeout);
  if (!line) return std::unexpected(std::move(line.error().message));
  auto response = decode_generate_response(base::unicode::trim(*line));
  if (!response) return std::unexpected(fmt::format("parse resident reply: {}", response.error().to_string()));
  if (response->error) return std::unexpected(std::move(*response->error));
  // A reply without text is a success with an empty string.
  return std::move(response->text).value_or("");
}

// The lock is held throughout the spawn. A shutdown thus comes either before, and the spawn is
// refused, or after, and finds the new switch in the list; no companion slips in between.
std::expected<ResidentSidecar, std::string> SidecarLane::spawn(const std::filesystem::path& path,
                                                               const EnvPairs& env) {
  std::lock_guard lock(switches_mutex_);
  if (shut_down_) return std::unexpected(std::string("resident sidecar lane shut down"));
  auto sidecar = spawn_resident_summariser(path, env);
  if (!sidecar) return sidecar;
  // Dropping expired switches here keeps the list from growing with each respawn.
  std::erase_if(switches_, [](const auto& weak) { return weak.expired(); });
  switches_.push_back(sidecar->kill_switch());
  return sidecar;
}

// Firing comes before empty(), which has to wait for the lane's mutex. Should a thread hold that
// mutex while it waits for a reply, killing the companion is what lets it finish.
void SidecarLane::shut_down() {
  {
    std::lock_guard lock(switches_mutex_);
    shut_down_ = true;
    for (const auto& weak : switches_) {
      if (const auto kill_switch = weak.lock()) kill_switch->fire();
    }
    switches_.clear();
  }
  empty();
}

void SidecarLane::empty() {
  // Declared outside the locked block, so the handle is destroyed after the mutex is released.
  // Killing, reaping and joining can take time and should not hold up others waiting for the lane.
  std::optional<ResidentSidecar> taken;
  {
    std::lock_guard lock(mutex);
    taken.swap(sidecar);
  }
}

}  // namespace kelvanto::summarize
