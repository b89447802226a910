/*
 * Runs one speech recognition request in a separate companion program and turns its answer into a
 * response or an error. The request goes to the child's standard input, while the answer comes
 * back through a file whose path the request carries. A caller therefore takes a fresh path from
 * asr_output_path, puts it in the request and then calls run_asr_sidecar, which reads that same
 * path once the child has ended. Result paths share one private folder per process, made under a
 * mutex, and an atomic counter tells them apart.
 */
#include "kelvanto/transcriber/asr_client.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>

#include "kelvanto/base/file_read.hpp"
#include "kelvanto/base/unicode.hpp"
#include "kelvanto/platform/pipe_io.hpp"
#include "kelvanto/platform/subprocess.hpp"
#include "kelvanto/platform/unique_fd.hpp"

namespace kelvanto::transcriber {
namespace {

// Standard output is never used; a little is kept only so the child never blocks on it.
constexpr platform::DrainLimits kDrainLimits{.out_max = 64 * 1024, .err_max = 64 * 1024};

std::atomic<std::uint64_t> g_result_counter{0};

// The error_code overload makes a missing or unreadable path count as false instead of throwing.
bool names_regular_file(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

TranscriberError sidecar_error(std::string text) {
  return TranscriberError::whisper(std::move(text));
}

std::string os_message(std::error_code code) {
  return base::IoError{code}.message();
}

// Standard error as one line: UTF-8 with bad bytes replaced, lines joined with " | ".
std::string joined_stderr(std::string_view raw) {
  const std::string text = base::unicode::to_valid_utf8(raw);
  std::string out;
  std::size_t start = 0;
  bool first = true;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + start, end - start);
    // Handles CRLF endings. Empty lines are kept and a final newline adds nothing: "a\r\n\nb\n"
    // becomes "a |  | b".
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!first) out += " | ";
    out += line;
    first = false;
    start = end + 1;
  }
  return out;
}

std::string exit_text(const platform::ExitStatus& status) {
  if (status.code) return fmt::format("Some({})", *status.code);
  return "None";
}

// The result file, never through a link someone else may have planted.
std::expected<std::string, base::IoError> read_result_file(const std::string& path) {
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return std::unexpected(base::IoError::from_errno(errno));
  return base::read_to_end(fd.get());
}

std::string timed_out(std::chrono::seconds timeout) {
  return fmt::format("asr sidecar timed out after {} s", timeout.count());
}

// The folder of this run's result files; removed when the program exits, so runs leave none behind.
// A forked child that exits without exec leaves its parent's folder alone.
struct ResultDir {
  std::optional<std::filesystem::path> path;
  // Recorded at construction, so after a fork the child's getpid() differs and its destructor
  // skips the removal.
  pid_t owner = ::getpid();
  ResultDir() = default;
  ResultDir(const ResultDir&) = delete;
  ResultDir& operator=(const ResultDir&) = delete;
  ~ResultDir() {
    std::error_code ignored;
    if (path && owner == ::getpid()) std::filesystem::remove_all(*path, ignored);
  }
};

// A folder only this user can enter, made on first use.
std::expected<std::filesystem::path, TranscriberError> private_result_dir() {
  static std::mutex mutex;
  static ResultDir result_dir;
  auto& made = result_dir.path;
  std::lock_guard lock(mutex);
  // Only a successful creation is remembered; after a failure the next call tries again.
  if (made) return *made;
  std::filesystem::path base_dir;
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) {
    std::error_code ec;
    if (std::filesystem::is_directory(runtime, ec)) base_dir = runtime;
  }
  if (base_dir.empty()) {
    std::error_code ec;
    base_dir = std::filesystem::temp_directory_path(ec);
    if (ec) base_dir = "/tmp";
  }
  std::string pattern = (base_dir / "kelvanto-asr-XXXXXX").string();
  // mkdtemp overwrites the X characters in place, so the pattern must be a writable string; the
  // folder it makes has mode 0700.
  if (::mkdtemp(pattern.data()) == nullptr) return std::unexpected(TranscriberError::io_errno(errno));
  made = pattern;
  return *made;
}

}  // namespace

std::chrono::seconds asr_transcribe_timeout(std::uint64_t audio_ms) {
  // Twice the audio length, with a started second counted as whole: 90500 ms gives 90 * 2 + 2 =
  // 182 s. Dividing before doubling keeps a huge length from overflowing. Short recordings get
  // kAsrWarmTimeout as the minimum.
  const auto twice = std::chrono::seconds(audio_ms / 1000 * 2 + (audio_ms % 1000 ? 2 : 0));
  return std::max(kAsrWarmTimeout, twice);
}

std::optional<std::filesystem::path> find_asr_sidecar() {
  // A variable that is unset, not UTF-8 or names no regular file is passed over without an error,
  // and the search goes on beside the running executable.
  if (const char* value = std::getenv(kAsrSidecarVariable.data());
      value && base::unicode::is_valid_utf8(value) && names_regular_file(value)) {
    return std::filesystem::path(value);
  }
  const auto self = platform::current_executable_path();
  if (!self) return std::nullopt;
  auto beside = self->parent_path() / kAsrSidecarName;
  if (names_regular_file(beside)) return beside;
  return std::nullopt;
}

std::expected<std::filesystem::path, TranscriberError> asr_output_path() {
  auto dir = private_result_dir();
  if (!dir) return std::unexpected(dir.error());
  const auto n = g_result_counter.fetch_add(1);
  // Only the name is chosen here; no file is created. The process id keeps names apart after a
  // fork, when both processes hold the same folder and counter value.
  return *dir / fmt::format("kelvanto-asr-{}-{}.json", ::getpid(), n);
}

bool AsrRunner::is_available() const {
  return names_regular_file(program_);
}

std::expected<AsrResponse, TranscriberError> run_asr_sidecar(const std::filesystem::path& program,
                                                             const AsrRequest& request,
                                                             std::chrono::seconds timeout) {
  const std::string body = encode_asr_request(request);

  platform::SpawnOptions options;
  options.program = program;
  auto spawned = platform::Subprocess::spawn(options);
  if (!spawned)
    return std::unexpected(
        sidecar_error(fmt::format("asr sidecar spawn failed: {}", os_message(spawned.error()))));
  // Every way out of here kills what is left of the companion's process group.
  platform::Subprocess& child = *spawned;
  // One deadline covers writing, draining and waiting together, so the timeout bounds their sum
  // and not each step.
  const platform::Deadline deadline = platform::deadline_after(timeout);

  if (!child.stdin_pipe()) return std::unexpected(sidecar_error("asr sidecar stdin unavailable"));
  const auto wrote = platform::write_all(child.stdin_pipe().get(), body, deadline);
  // Closing the pipe gives the child end of file, which marks the request as complete. It happens
  // before the result is checked, so it holds on failure too.
  child.stdin_pipe().reset();
  if (!wrote) {
    return std::unexpected(
        sidecar_error(fmt::format("asr sidecar stdin write failed: {}", os_message(wrote.error()))));
  }
  if (*wrote == platform::WriteOutcome::timed_out) return std::unexpected(sidecar_error(timed_out(timeout)));

  // Both pipes are drained before the wait, since a child blocked on a full pipe would never exit.
  const auto output =
      platform::drain_output(child.stdout_pipe().get(), child.stderr_pipe().get(), deadline, kDrainLimits);
  child.stdout_pipe().reset();
  child.stderr_pipe().reset();
  if (output.timed_out) return std::unexpected(sidecar_error(timed_out(timeout)));

  const auto status = child.wait_until(deadline);
  if (!status)
    return std::unexpected(
        sidecar_error(fmt::format("asr sidecar wait failed: {}", os_message(status.error()))));
  // The outer result reports a failed wait; an empty inner value means the child was still running
  // at the deadline.
  if (!*status) return std::unexpected(sidecar_error(timed_out(timeout)));

  // The exit status alone does not decide the outcome: after a nonzero exit a readable file is
  // still decoded, and the status only appears in the message when the file cannot be read.
  const auto document = read_result_file(request.out_path);
  if (!document) {
    return std::unexpected(sidecar_error(
        fmt::format("asr sidecar wrote no response (exit {}, stderr: {}): {}", exit_text(**status),
                    joined_stderr(output.err), document.error().message())));
  }
  if (auto response = decode_asr_response(*document)) return std::move(*response);
  // Tried only after the document failed to decode as a response, so a document that fits both
  // forms counts as a response.
  if (auto error = decode_asr_error(*document))
    return std::unexpected(sidecar_error(fmt::format("asr sidecar error: {}", error->error)));
  return std::unexpected(
      sidecar_error("asr sidecar response was neither an AsrResponse nor an error payload"));
}

}  // namespace kelvanto::transcriber
