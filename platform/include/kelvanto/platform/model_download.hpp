#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

// The one download procedure of every model file: a GET through `DownloadAgent`, the body
// streamed into "<file>.partial" beside the final file while it is hashed, the digest compared
// with the pinned one, and only then the rename to the final name. A final name therefore never
// holds a half-written or unverified file. Blocks the calling thread for the whole transfer: run
// it on a thread of its own, never on a pool that answers commands.
namespace kelvanto::platform {

// What is fetched: the key names it in logs, the file name is the final name in the folder.
struct ModelFileSource {
  std::string key;
  std::string file_name;
  std::string url;
  std::optional<std::string> sha256;  // 64 hexadecimal digits; a source without one is refused
};

// The four ways a download fails; each engine library maps them to its own error kind.
struct DownloadFailure {
  enum class Kind { io, download, cancelled, hash_mismatch };
  Kind kind = Kind::download;
  std::error_code io_error;  // io
  std::string message;       // download: the text after "download: "
  std::string expected;      // hash_mismatch: the pinned digest as given
  std::string actual;        // hash_mismatch: the digest of the bytes received, lower case

  static DownloadFailure io(std::error_code code) { return {Kind::io, code, {}, {}, {}}; }
  static DownloadFailure download(std::string text) { return {Kind::download, {}, std::move(text), {}, {}}; }
  static DownloadFailure cancelled() { return {Kind::cancelled, {}, {}, {}, {}}; }
};

// The running byte count after each chunk written, and the answer's Content-Length when it had one.
using ModelDownloadProgress = std::function<void(std::uint64_t, std::optional<std::uint64_t>)>;

struct ModelDownloadOptions {
  // The text of the refusal of a source without a pinned digest (the family's own).
  std::string missing_digest_message;
  // Called once just before the request with the partial file's path, for the family's log line.
  std::function<void(const std::filesystem::path& partial)> before_request;
  // Speech downloads look at the cancel flag before each chunk is kept rather than after it, and
  // log the cancellation themselves.
  bool cancel_before_each_read = false;
  // False for a verified archive that is unpacked before anything takes the final name: the
  // procedure then returns the partial file's path instead of renaming it.
  bool rename_into_place = true;
  // Only tests shorten it.
  long stall_seconds = 120;
};

// "<final path>.partial": the one place a partial file's name is formed.
std::filesystem::path partial_path(const std::filesystem::path& final_path);

// Returns the final path. The cancel flag is read before the request, before the first chunk,
// after every chunk (or before it, for speech) and about once a second while the server is silent.
// A cancellation, read failure or digest mismatch deletes the partial file; a write or rename
// failure leaves it. A stale partial file is truncated, never resumed.
std::expected<std::filesystem::path, DownloadFailure> download_model_file(
    const std::filesystem::path& folder, const ModelFileSource& source, const std::atomic<bool>& cancel,
    const ModelDownloadProgress& progress, const ModelDownloadOptions& options);

// Test hooks, read at every download. KELVANTO_TEST_MODEL_SOURCES names a JSON file
// {"<file name>": {"url": "https://…", "sha256": "<hex>" or null}} whose rows replace the address
// and digest of the sources with those file names (with a warning naming the variable);
// KELVANTO_TEST_CA_FILE names a PEM file of trust anchors used in place of the system's.
ModelFileSource with_test_model_source(ModelFileSource source);

// Holds one final path as being downloaded; released when destroyed.
class DownloadClaim {
 public:
  explicit DownloadClaim(std::filesystem::path path) : path_(std::move(path)) {}
  ~DownloadClaim();
  DownloadClaim(const DownloadClaim&) = delete;
  DownloadClaim& operator=(const DownloadClaim&) = delete;

 private:
  std::filesystem::path path_;
};

// The process-wide registry of final paths being downloaded, so no two jobs ever share a partial
// file: a second claim of a path already held fails with "a download of {file name} is already in
// progress" and leaves the first alone.
std::expected<std::unique_ptr<DownloadClaim>, std::string> claim_download(
    const std::filesystem::path& final_path);

}  // namespace kelvanto::platform
