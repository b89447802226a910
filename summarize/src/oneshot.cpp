#include "kelvanto/summarize/oneshot.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <thread>

#include "kelvanto/base/unicode.hpp"
#include "kelvanto/platform/pipe_io.hpp"
#include "kelvanto/platform/subprocess.hpp"
#include "kelvanto/summarize/timeouts.hpp"
#include "stderr_drain.hpp"

namespace kelvanto::summarize {
namespace {

using Clock = std::chrono::steady_clock;

// How long, after the companion has exited, its standard error may stay open (held by something
// that left its group) before the reader is told to stop.
constexpr std::chrono::seconds kStderrSettle{1};

// The standard-error reader of one call: started with the call, always stopped and joined before
// the call returns.
class OneshotStderrReader {
 public:
  OneshotStderrReader(platform::UniqueFd err, const ProgressCallback& progress) {
    int wake[2];
    if (::pipe2(wake, O_CLOEXEC) == 0) {
      cancel_read_.reset(wake[0]);
      cancel_write_.reset(wake[1]);
    }
    thread_ = std::thread([this, err = std::move(err), &progress]() mutable {
      summariser_oneshot_stderr_reader(err.get(), progress);
      err.reset();
      std::lock_guard lock(mutex_);
      done_ = true;
      changed_.notify_all();
    });
  }
  ~OneshotStderrReader() { finish(Clock::now()); }
  OneshotStderrReader(const OneshotStderrReader&) = delete;
  OneshotStderrReader& operator=(const OneshotStderrReader&) = delete;

  // Waits until the stream ends or `until`, then stops the reader.
  void finish(Clock::time_point until) {
    if (!thread_.joinable()) return;
    {
      std::unique_lock lock(mutex_);
      changed_.wait_until(lock, until, [this] { return done_; });
    }
    if (cancel_write_) (void)!::write(cancel_write_.get(), "x", 1);
    thread_.join();
  }

  const detail::StderrTail& tail() const { return tail_; }

 private:
  void summariser_oneshot_stderr_reader(int fd, const ProgressCallback& progress) {
    detail::drain_companion_stderr(fd, cancel_read_.get(), tail_, [&](std::uint64_t done, std::uint64_t total) {
      if (progress) progress(done, total);
    });
  }

  detail::StderrTail tail_;
  platform::UniqueFd cancel_read_;
  platform::UniqueFd cancel_write_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool done_ = false;
  std::thread thread_;
};

std::string timed_out(std::optional<std::chrono::seconds> timeout) {
  return fmt::format("sidecar timed out after {}s", timeout ? timeout->count() : 0);
}

}  // namespace

std::expected<SidecarResponse, std::string> run_sidecar_once(const std::filesystem::path& path,
                                                             const SummaryRequest& request,
                                                             const ProgressCallback& progress) {
  auto json = encode_request(request);
  if (!json) return std::unexpected(fmt::format("encode sidecar request: {}", json.error().to_string()));

  platform::SpawnOptions options;
  options.program = path;
  auto spawned = platform::Subprocess::spawn(options);
  if (!spawned) return std::unexpected(fmt::format("spawn sidecar {}: {}", path.string(), spawned.error().message()));
  platform::Subprocess& child = *spawned;
  const auto timeout = summary_ipc_timeout();
  const platform::Deadline deadline = platform::deadline_after(timeout);

  OneshotStderrReader stderr_reader(std::move(child.stderr_pipe()), progress);
  // Every early way out kills the companion's group and reaps it before the reader is joined.
  const auto give_up = [&](std::string message) -> std::expected<SidecarResponse, std::string> {
    child.kill_group();
    (void)child.wait();
    stderr_reader.finish(Clock::now());
    return std::unexpected(std::move(message));
  };

  // The end of standard input ends the request.
  const auto wrote = platform::write_all(child.stdin_pipe().get(), *json, deadline);
  child.stdin_pipe().reset();
  if (!wrote) return give_up(fmt::format("write request to sidecar: {}", wrote.error().message()));
  if (*wrote == platform::WriteOutcome::timed_out) return give_up(timed_out(timeout));

  auto output = platform::drain_output(child.stdout_pipe().get(), -1, deadline, {.out_max = kReplyLineBytes});
  child.stdout_pipe().reset();
  if (output.timed_out) return give_up(timed_out(timeout));
  // A failed read keeps what came before it, when that is text.
  if (!base::unicode::is_valid_utf8(output.out)) output.out.clear();

  auto status = child.wait_until(deadline);
  if (!status) return give_up(fmt::format("wait for sidecar: {}", status.error().message()));
  if (!*status) return give_up(timed_out(timeout));
  stderr_reader.finish(Clock::now() + kStderrSettle);

  const auto failure = [&] {
    return fmt::format("sidecar exited with {}: {}", (*status)->to_string(), stderr_reader.tail().joined());
  };
  auto response = decode_sidecar_response(base::unicode::trim(output.out));
  if (!response) return std::unexpected(failure());
  if (response->error) return std::unexpected(std::move(*response->error));
  if (!(*status)->success()) return std::unexpected(failure());
  return std::move(*response);
}

}  // namespace kelvanto::summarize
