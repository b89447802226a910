#include "kelvanto/transcriber/model_download.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <mutex>

#include "kelvanto/base/log.hpp"
#include "kelvanto/base/sha256.hpp"

namespace kelvanto::transcriber {
namespace {

constexpr std::string_view kTarget = "kelvanto_transcriber::model";
constexpr std::size_t kChunk = 64 * 1024;

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string user_agent() {
  return fmt::format("libcurl/{}", curl_version_info(CURLVERSION_NOW)->version);
}

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::optional<std::uint64_t> parse_length(std::string_view text) {
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n' || text.back() == ' '))
    text.remove_suffix(1);
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

struct CurlFree {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};

struct Transfer {
  CURL* curl = nullptr;
  std::string requested;
  std::filesystem::path partial;
  std::string file_name;
  const std::shared_ptr<std::atomic<bool>>* cancel = nullptr;
  const DownloadProgress* progress = nullptr;
  std::optional<std::uint64_t> total;
  std::uint64_t written = 0;
  base::Sha256 hash;
  int fd = -1;
  bool checked = false;  // the status and address were accepted
  std::optional<TranscriberError> failure;

  ~Transfer() {
    if (fd >= 0) ::close(fd);
  }

  // The answer's status and final address, judged before the first body byte is kept.
  std::optional<TranscriberError> judge_response() {
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    char* effective = nullptr;
    curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &effective);
    const std::string final_url = effective ? effective : requested;
    long redirects = 0;
    curl_easy_getinfo(curl, CURLINFO_REDIRECT_COUNT, &redirects);
    if (status >= 400) {
      std::string text = fmt::format("{}: status code {}", final_url, status);
      if (redirects > 0) text += fmt::format(" (redirected from {})", requested);
      return TranscriberError::download(std::move(text));
    }
    if (requested.starts_with("https://") && !final_url.starts_with("https://"))
      return TranscriberError::download(
          fmt::format("refusing insecure redirect: {} was downgraded to {}", requested, final_url));
    if (status != 200)
      return TranscriberError::download(fmt::format("unexpected HTTP status {} from {}", status, requested));
    return std::nullopt;
  }

  std::optional<TranscriberError> open_partial() {
    fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return TranscriberError::io_errno(errno);
    return std::nullopt;
  }

  bool start_body() {
    if (checked) return true;
    if ((failure = judge_response())) return false;
    if ((failure = open_partial())) return false;
    checked = true;
    return true;
  }

  std::size_t on_body(const char* data, std::size_t size) {
    if ((*cancel)->load()) {
      failure = TranscriberError::cancelled();
      return 0;
    }
    if (!start_body()) return 0;
    std::size_t done = 0;
    while (done < size) {
      const auto put = ::write(fd, data + done, size - done);
      if (put < 0) {
        if (errno == EINTR) continue;
        failure = TranscriberError::io_errno(errno);
        return 0;
      }
      done += static_cast<std::size_t>(put);
    }
    hash.update(std::string_view(data, size));
    written += size;
    if (*progress) (*progress)(written, total);
    return size;
  }
};

std::size_t write_body(char* data, std::size_t size, std::size_t count, void* user) {
  return static_cast<Transfer*>(user)->on_body(data, size * count);
}

std::size_t read_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::string_view line(data, size * count);
  // A new status line starts the headers of the next answer after a redirect.
  if (line.starts_with("HTTP/")) transfer->total.reset();
  constexpr std::string_view name = "content-length:";
  if (line.size() > name.size() && ascii_iequal(line.substr(0, name.size()), name))
    transfer->total = parse_length(line.substr(name.size()));
  return size * count;
}

void remove_quietly(const std::filesystem::path& path) {
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
}

}  // namespace

std::expected<DownloadAgent, TranscriberError> download_agent(
    std::optional<std::filesystem::path> extra_ca_file) {
  global_init();
  const auto* info = curl_version_info(CURLVERSION_NOW);
  if (!(info->features & CURL_VERSION_SSL))
    return std::unexpected(
        TranscriberError::download("TLS initialisation failed: the HTTP client has no TLS support"));
  return DownloadAgent{std::move(extra_ca_file)};
}

std::expected<std::uint64_t, TranscriberError> download_model(
    const std::filesystem::path& dest_dir, const DownloadAgent& agent, std::string_view url,
    std::string_view file_name, std::string_view expected_sha256,
    const std::shared_ptr<std::atomic<bool>>& cancel, const DownloadProgress& progress) {
  std::error_code ec;
  std::filesystem::create_directories(dest_dir, ec);
  if (ec) return std::unexpected(TranscriberError::io(base::IoError{ec}));
  const auto final_path = dest_dir / file_name;
  const auto partial = dest_dir / fmt::format("{}.partial", file_name);
  std::filesystem::create_directories(final_path.parent_path(), ec);
  if (ec) return std::unexpected(TranscriberError::io(base::IoError{ec}));
  if (cancel->load()) return std::unexpected(TranscriberError::cancelled());

  global_init();
  std::unique_ptr<CURL, CurlFree> curl(curl_easy_init());
  if (!curl)
    return std::unexpected(
        TranscriberError::download("TLS initialisation failed: could not create a client"));
  Transfer transfer;
  transfer.curl = curl.get();
  transfer.requested = std::string(url);
  transfer.partial = partial;
  transfer.file_name = std::string(file_name);
  transfer.cancel = &cancel;
  transfer.progress = &progress;

  char error_text[CURL_ERROR_SIZE] = {};
  const std::string agent_name = user_agent();
  curl_easy_setopt(curl.get(), CURLOPT_URL, transfer.requested.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(curl.get(), CURLOPT_USERAGENT, agent_name.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(curl.get(), CURLOPT_PROTOCOLS_STR, "http,https");
  // An https request never follows a redirect to plain http: nothing leaves in the clear.
  curl_easy_setopt(curl.get(), CURLOPT_REDIR_PROTOCOLS_STR,
                   url.starts_with("https://") ? "https" : "http,https");
  curl_easy_setopt(curl.get(), CURLOPT_PROXY, "");
  curl_easy_setopt(curl.get(), CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl.get(), CURLOPT_CONNECTTIMEOUT, 30L);
  curl_easy_setopt(curl.get(), CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_LOW_SPEED_TIME, 120L);
  curl_easy_setopt(curl.get(), CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_BUFFERSIZE, static_cast<long>(kChunk));
  const std::string ca = agent.extra_ca_file ? agent.extra_ca_file->string() : std::string();
  if (agent.extra_ca_file) curl_easy_setopt(curl.get(), CURLOPT_CAINFO, ca.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, write_body);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(curl.get(), CURLOPT_HEADERFUNCTION, read_header);
  curl_easy_setopt(curl.get(), CURLOPT_HEADERDATA, &transfer);

  const CURLcode result = curl_easy_perform(curl.get());
  if (transfer.failure) {
    const bool kept =
        std::holds_alternative<TranscriberError::Io>(transfer.failure->kind) && transfer.checked;
    if (std::holds_alternative<TranscriberError::DownloadCancelled>(transfer.failure->kind)) {
      ::close(transfer.fd);
      transfer.fd = -1;
      remove_quietly(partial);
      base::log::info(kTarget, "model download cancelled by user: {}", file_name);
    } else if (!kept && transfer.checked) {
      remove_quietly(partial);
    }
    return std::unexpected(*transfer.failure);
  }
  if (result != CURLE_OK) {
    // The refused hop to plain http: curl stops before it sends anything there.
    if (result == CURLE_UNSUPPORTED_PROTOCOL && url.starts_with("https://")) {
      char* next = nullptr;
      curl_easy_getinfo(curl.get(), CURLINFO_REDIRECT_URL, &next);
      if (!next) curl_easy_getinfo(curl.get(), CURLINFO_EFFECTIVE_URL, &next);
      if (next && !std::string_view(next).starts_with("https://")) {
        return std::unexpected(TranscriberError::download(
            fmt::format("refusing insecure redirect: {} was downgraded to {}", url, next)));
      }
    }
    if (transfer.checked) remove_quietly(partial);
    const std::string text = error_text[0] ? error_text : curl_easy_strerror(result);
    if (transfer.checked)
      return std::unexpected(TranscriberError::download(fmt::format("read failed: {}", text)));
    return std::unexpected(TranscriberError::download(text));
  }
  if (!transfer.start_body()) return std::unexpected(*transfer.failure);  // an answer without a body
  ::close(transfer.fd);
  transfer.fd = -1;
  const std::string actual = transfer.hash.finish_hex();
  if (!ascii_iequal(actual, expected_sha256)) {
    remove_quietly(partial);
    return std::unexpected(TranscriberError{
        TranscriberError::HashMismatch{std::string(file_name), std::string(expected_sha256), actual}});
  }
  std::filesystem::rename(partial, final_path, ec);
  if (ec) return std::unexpected(TranscriberError::io(base::IoError{ec}));
  const auto size = std::filesystem::file_size(final_path, ec);
  return ec ? 0 : static_cast<std::uint64_t>(size);
}

}  // namespace kelvanto::transcriber
