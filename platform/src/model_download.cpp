/*
 * Downloads a model file over HTTP into a partial file, checks its SHA-256 digest and then renames
 * it to its final name. The HTTP client hands chunks to a Transfer, which judges the answer,
 * writes and hashes the data and records why it stopped; download_model_file then turns that
 * record, or the client's own error, into one failure and decides what becomes of the partial
 * file. Cancellation is a shared atomic flag polled between steps. Claims are a separate,
 * process-wide set of paths that a caller takes before downloading, since the download itself does
 * not consult them.
 */
#include "kelvanto/platform/model_download.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <set>

#include "kelvanto/base/file_read.hpp"
#include "kelvanto/base/json_reader.hpp"
#include "kelvanto/base/log.hpp"
#include "kelvanto/base/sha256.hpp"
#include "kelvanto/platform/download_agent.hpp"
#include "kelvanto/platform/file_sync.hpp"
#include "kelvanto/platform/unique_fd.hpp"

namespace kelvanto::platform {
namespace {

constexpr std::size_t kChunk = 64 * 1024;
constexpr const char* kSourcesVariable = "KELVANTO_TEST_MODEL_SOURCES";
constexpr std::string_view kLogTarget = "kelvanto_platform::model_download";

// Folds ASCII letters alone, without regard to the locale, which is enough for hexadecimal
// digests.
bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

void remove_quietly(const std::filesystem::path& path) {
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
}

// The new name reaches the disk too; a failure here loses only the name, which the next check
// finds missing.
void sync_folder(const std::filesystem::path& folder) {
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd) (void)full_sync(fd.get());
}

// One transfer: the answer is judged at its first byte, before the partial file exists.
struct Transfer {
  const ModelFileSource* source = nullptr;
  std::filesystem::path partial;
  const std::atomic<bool>* cancel = nullptr;
  const ModelDownloadProgress* progress = nullptr;
  // Chooses where keep() polls the flag: before a chunk is written, or after it has been written
  // and reported.
  bool cancel_before_each_read = false;
  base::Sha256 hash;
  std::uint64_t written = 0;
  int fd = -1;
  bool opened = false;
  // Set when the transfer itself refuses or fails; it stays empty when the HTTP client ends the
  // transfer for its own reasons.
  std::optional<DownloadFailure> failure;

  ~Transfer() { close_file(); }

  void close_file() {
    if (fd >= 0) ::close(fd);
    // Resetting to -1 makes a second call harmless, so the destructor may follow an explicit
    // close.
    fd = -1;
  }

  // The order decides which message wins: an error status is reported before a downgrade to http,
  // and a downgrade before an unexpected status. A 404 reached through one redirect names the
  // final address and adds the requested one, while a 206 passes the first two tests and fails the
  // last, because the file is expected whole.
  std::optional<DownloadFailure> judge(const HttpAnswer& answer) const {
    const std::string& requested = source->url;
    if (answer.status >= 400) {
      std::string text = fmt::format("{}: status code {}", answer.final_url, answer.status);
      if (answer.redirects > 0) text += fmt::format(" (redirected from {})", requested);
      return DownloadFailure::download(std::move(text));
    }
    if (requested.starts_with("https://") && !answer.final_url.starts_with("https://"))
      return DownloadFailure::download(
          fmt::format("refusing insecure redirect: {} was downgraded to {}", requested, answer.final_url));
    if (answer.status != 200)
      return DownloadFailure::download(
          fmt::format("unexpected HTTP status {} from {}", answer.status, requested));
    return std::nullopt;
  }

  // Steps taken once the answer is accepted: the partial file (truncating a stale one), then the
  // cancel check before the first chunk is kept.
  bool start(const HttpAnswer& answer) {
    // Later chunks stop here, so the answer is judged and the file truncated once per transfer.
    if (opened) return true;
    if ((failure = judge(answer))) return false;
    fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
      failure = DownloadFailure::io(std::error_code(errno, std::system_category()));
      return false;
    }
    // Set before the cancel check, so that a cancel found right here still has the new partial
    // file removed during cleanup.
    opened = true;
    if (cancel->load()) {
      failure = DownloadFailure::cancelled();
      return false;
    }
    return true;
  }

  // Returns false to stop the transfer, with the reason left in failure. The hash and the byte
  // count advance after the whole chunk is written, so they cover the same bytes as the file
  // unless a write fails part way.
  bool keep(std::string_view data, const HttpAnswer& answer) {
    if (!start(answer)) return false;
    if (cancel_before_each_read && cancel->load()) {
      failure = DownloadFailure::cancelled();
      return false;
    }
    // write() may take fewer bytes than offered: if 40000 of 65536 go out, the next turn offers
    // the remaining 25536. A signal that interrupts the call before it writes leads to a plain
    // retry.
    for (std::size_t done = 0; done < data.size();) {
      const auto put = ::write(fd, data.data() + done, data.size() - done);
      if (put < 0) {
        if (errno == EINTR) continue;
        failure = DownloadFailure::io(std::error_code(errno, std::system_category()));
        return false;
      }
      done += static_cast<std::size_t>(put);
    }
    hash.update(data);
    written += data.size();
    if (*progress) (*progress)(written, answer.content_length);
    // In this mode a cancel raised inside the progress callback takes effect at once, even on the
    // last chunk.
    if (!cancel_before_each_read && cancel->load()) {
      failure = DownloadFailure::cancelled();
      return false;
    }
    return true;
  }
};

DownloadFailure agent_setup_failure(const AgentSetupFailure& failure) {
  switch (failure.kind) {
    case AgentSetupFailure::Kind::no_tls:
      return DownloadFailure::download("TLS initialisation failed: the HTTP client has no TLS support");
    case AgentSetupFailure::Kind::no_handle:
      return DownloadFailure::download("TLS initialisation failed: could not create a client");
    case AgentSetupFailure::Kind::init:
      // Leaves the switch for the shared return below, the one message that carries the client's
      // own cause.
      break;
  }
  return DownloadFailure::download(fmt::format("TLS initialisation failed: {}", failure.cause));
}

// The failure of a transfer the HTTP client ended, given what the sink had seen.
DownloadFailure transfer_failure(const HttpFailure& failure, const Transfer& transfer,
                                 const std::atomic<bool>& cancel) {
  // An abort alone does not prove that the user cancelled, so the flag must agree before it is
  // reported that way.
  if (failure.aborted && cancel.load()) return DownloadFailure::cancelled();
  const std::string& url = transfer.source->url;
  // The hop to plain http is refused before anything is sent there.
  if (failure.unsupported_protocol && url.starts_with("https://") && failure.refused_redirect &&
      !failure.refused_redirect->starts_with("https://")) {
    return DownloadFailure::download(
        fmt::format("refusing insecure redirect: {} was downgraded to {}", url, *failure.refused_redirect));
  }
  // Once the partial file is open the answer had been accepted, so the error came while reading
  // the body; before that, the client's text stands alone.
  if (transfer.opened) return DownloadFailure::download(fmt::format("read failed: {}", failure.detail));
  return DownloadFailure::download(failure.detail);
}

// A function-local static is built on first use, so the mutex and the set below do not depend on
// the order in which source files initialise their globals.
std::mutex& claims_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::set<std::filesystem::path>& claimed_paths() {
  static std::set<std::filesystem::path> paths;
  return paths;
}

}  // namespace

std::expected<std::filesystem::path, DownloadFailure> download_model_file(
    const std::filesystem::path& folder, const ModelFileSource& source, const std::atomic<bool>& cancel,
    const ModelDownloadProgress& progress, const ModelDownloadOptions& options) {
  // Without a digest the result could not be verified, so the request is refused before a folder
  // is made or the network is used.
  if (!source.sha256) return std::unexpected(DownloadFailure::download(options.missing_digest_message));
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return std::unexpected(DownloadFailure::io(ec));
  const auto final_path = folder / source.file_name;
  const auto partial = partial_path(final_path);
  // Needed as well as the folder above when file_name itself contains subfolders.
  std::filesystem::create_directories(partial.parent_path(), ec);
  if (ec) return std::unexpected(DownloadFailure::io(ec));
  // The last poll before the hook and the request; nothing but folders has been created so far.
  if (cancel.load()) return std::unexpected(DownloadFailure::cancelled());
  if (options.before_request) options.before_request(partial);

  auto agent = DownloadAgent::create({.ca_file = test_ca_file(),
                                      .https_redirects_stay_https = true,
                                      .buffer_size = kChunk,
                                      .cancel = &cancel,
                                      .stall_seconds = options.stall_seconds});
  if (!agent) return std::unexpected(agent_setup_failure(agent.error()));

  Transfer transfer;
  transfer.source = &source;
  transfer.partial = partial;
  transfer.cancel = &cancel;
  transfer.progress = &progress;
  transfer.cancel_before_each_read = options.cancel_before_each_read;
  const auto answer = agent->get(
      source.url, [&](std::string_view chunk, const HttpAnswer& got) { return transfer.keep(chunk, got); });

  // The transfer's own reason comes first: when keep() stops the download, the client's error
  // would merely describe the stop and not its cause.
  std::optional<DownloadFailure> failure = transfer.failure;
  if (!failure && !answer) failure = transfer_failure(answer.error(), transfer, cancel);
  // After a body this returns true at once because the file is open. For an empty answer it runs
  // the judging for the first time and creates the file, so that the sync below has a valid
  // descriptor.
  if (!failure && !transfer.start(*answer)) failure = transfer.failure;  // an answer without a body
  if (failure) {
    transfer.close_file();
    // Another write failure leaves the partial file for the next attempt to truncate; one for
    // want of space removes it, since leaving it would keep the disk full for everything else.
    const bool io = failure->kind == DownloadFailure::Kind::io;
    // An exhausted disk quota counts as lack of space too; EDQUOT is compared by raw value because
    // std::errc has no name for it.
    const bool no_space =
        io && (failure->io_error == std::errc::no_space_on_device || failure->io_error.value() == EDQUOT);
    // If this transfer never opened the file, as after a 404, a partial file from an earlier
    // attempt is left alone.
    if (transfer.opened && (!io || no_space)) remove_quietly(partial);
    return std::unexpected(std::move(*failure));
  }
  // The data reaches the disk before the file takes a name it is trusted under.
  if (const std::error_code synced = full_sync(transfer.fd)) {
    transfer.close_file();
    remove_quietly(partial);
    return std::unexpected(DownloadFailure::io(synced));
  }
  transfer.close_file();
  // Finishes the running hash, which saves reading the file back from disk.
  std::string actual = transfer.hash.finish_hex();
  // Letter case is ignored, so a digest given as "AB12" matches a computed "ab12".
  if (!ascii_iequal(actual, *source.sha256)) {
    remove_quietly(partial);
    DownloadFailure mismatch{DownloadFailure::Kind::hash_mismatch, {}, {}, *source.sha256, std::move(actual)};
    return std::unexpected(std::move(mismatch));
  }
  // The caller receives the verified file under its partial name and has to move it into place
  // itself.
  if (!options.rename_into_place) return partial;
  // Both names share a folder, so the rename replaces an existing file in one step and a reader
  // sees either the old file or the complete new one.
  std::filesystem::rename(partial, final_path, ec);
  if (ec) return std::unexpected(DownloadFailure::io(ec));
  sync_folder(folder);
  return final_path;
}

// Appends to the full name instead of replacing the extension, so "a.onnx" and "a.bin" get
// distinct partial files, "a.onnx.partial" and "a.bin.partial".
std::filesystem::path partial_path(const std::filesystem::path& final_path) {
  auto partial = final_path;
  partial += ".partial";
  return partial;
}

// Overrides the address and digest of one file from a JSON table keyed by file name. An unset
// variable, an unreadable table or a missing row returns the source unchanged.
ModelFileSource with_test_model_source(ModelFileSource source) {
  const char* file = std::getenv(kSourcesVariable);
  if (!file || !*file) return source;
  base::log::warn(kLogTarget, "{} is set: model addresses and digests come from {}", kSourcesVariable, file);
  const auto text = base::read_whole_file(file);
  if (!text) return source;
  const auto table = base::json::parse(*text);
  if (!table || !table->is_object()) return source;
  const base::json::Value* row = table->find(source.file_name);
  if (!row || !row->is_object()) return source;
  if (const auto* url = row->find("url"); url && url->is_string()) source.url = url->as_string();
  // Three cases: a string replaces the digest, null removes it, which makes download_model_file
  // refuse the file, and an absent or differently typed entry keeps the existing one.
  if (const auto* digest = row->find("sha256")) {
    if (digest->is_string()) source.sha256 = digest->as_string();
    if (digest->is_null()) source.sha256.reset();
  }
  return source;
}

// Dropping the claim frees the path for another download, so the owner should keep it until the
// file has its final name.
DownloadClaim::~DownloadClaim() {
  std::lock_guard lock(claims_mutex());
  claimed_paths().erase(path_);
}

// Insertion doubles as the test, under one lock, so two threads cannot both claim a path. Paths
// are compared as written, not resolved on disk, so callers must spell the same file the same way.
std::expected<std::unique_ptr<DownloadClaim>, std::string> claim_download(
    const std::filesystem::path& final_path) {
  std::lock_guard lock(claims_mutex());
  if (!claimed_paths().insert(final_path).second)
    return std::unexpected(
        fmt::format("a download of {} is already in progress", final_path.filename().string()));
  return std::make_unique<DownloadClaim>(final_path);
}

}  // namespace kelvanto::platform
