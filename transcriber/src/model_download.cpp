#include "kelvanto/transcriber/model_download.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>

#include "kelvanto/base/log.hpp"
#include "kelvanto/base/sha256.hpp"
#include "kelvanto/platform/download_agent.hpp"

namespace kelvanto::transcriber {
namespace {

constexpr std::string_view kTarget = "kelvanto_transcriber::model";
constexpr std::size_t kChunk = 64 * 1024;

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

struct Transfer {
  std::string requested;
  std::filesystem::path partial;
  const std::shared_ptr<std::atomic<bool>>* cancel = nullptr;
  const DownloadProgress* progress = nullptr;
  std::uint64_t written = 0;
  base::Sha256 hash;
  int fd = -1;
  bool checked = false;  // the status and address were accepted
  std::optional<TranscriberError> failure;

  ~Transfer() {
    if (fd >= 0) ::close(fd);
  }

  // The answer's status and final address, judged before the first body byte is kept.
  std::optional<TranscriberError> judge_response(const platform::HttpAnswer& answer) {
    if (answer.status >= 400) {
      std::string text = fmt::format("{}: status code {}", answer.final_url, answer.status);
      if (answer.redirects > 0) text += fmt::format(" (redirected from {})", requested);
      return TranscriberError::download(std::move(text));
    }
    if (requested.starts_with("https://") && !answer.final_url.starts_with("https://"))
      return TranscriberError::download(
          fmt::format("refusing insecure redirect: {} was downgraded to {}", requested, answer.final_url));
    if (answer.status != 200)
      return TranscriberError::download(
          fmt::format("unexpected HTTP status {} from {}", answer.status, requested));
    return std::nullopt;
  }

  std::optional<TranscriberError> open_partial() {
    fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return TranscriberError::io_errno(errno);
    return std::nullopt;
  }

  bool start_body(const platform::HttpAnswer& answer) {
    if (checked) return true;
    if ((failure = judge_response(answer))) return false;
    if ((failure = open_partial())) return false;
    checked = true;
    return true;
  }

  bool on_body(std::string_view data, const platform::HttpAnswer& answer) {
    if ((*cancel)->load()) {
      failure = TranscriberError::cancelled();
      return false;
    }
    if (!start_body(answer)) return false;
    std::size_t done = 0;
    while (done < data.size()) {
      const auto put = ::write(fd, data.data() + done, data.size() - done);
      if (put < 0) {
        if (errno == EINTR) continue;
        failure = TranscriberError::io_errno(errno);
        return false;
      }
      done += static_cast<std::size_t>(put);
    }
    hash.update(data);
    written += data.size();
    if (*progress) (*progress)(written, answer.content_length);
    return true;
  }
};

void remove_quietly(const std::filesystem::path& path) {
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
}

std::expected<platform::DownloadAgent, TranscriberError> http_client(const DownloadAgent& agent) {
  auto client = platform::DownloadAgent::create({.ca_file = agent.extra_ca_file,
                                                 .user_agent = user_agent(),
                                                 .https_redirects_stay_https = true,
                                                 .buffer_size = kChunk});
  if (client) return std::move(*client);
  if (client.error().kind == platform::AgentSetupFailure::Kind::no_tls)
    return std::unexpected(
        TranscriberError::download("TLS initialisation failed: the HTTP client has no TLS support"));
  return std::unexpected(TranscriberError::download("TLS initialisation failed: could not create a client"));
}

}  // namespace

std::expected<DownloadAgent, TranscriberError> download_agent(
    std::optional<std::filesystem::path> extra_ca_file) {
  DownloadAgent agent{std::move(extra_ca_file)};
  if (auto client = http_client(agent); !client) return std::unexpected(client.error());
  return agent;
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

  auto client = http_client(agent);
  if (!client) return std::unexpected(client.error());
  Transfer transfer;
  transfer.requested = std::string(url);
  transfer.partial = partial;
  transfer.cancel = &cancel;
  transfer.progress = &progress;

  const auto answer = client->get(
      transfer.requested,
      [&](std::string_view chunk, const platform::HttpAnswer& got) { return transfer.on_body(chunk, got); });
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
  if (!answer) {
    // The refused hop to plain http: curl stops before it sends anything there.
    const auto& failure = answer.error();
    if (failure.unsupported_protocol && url.starts_with("https://") && failure.refused_redirect &&
        !failure.refused_redirect->starts_with("https://")) {
      return std::unexpected(TranscriberError::download(fmt::format(
          "refusing insecure redirect: {} was downgraded to {}", url, *failure.refused_redirect)));
    }
    if (transfer.checked) remove_quietly(partial);
    if (transfer.checked)
      return std::unexpected(TranscriberError::download(fmt::format("read failed: {}", failure.detail)));
    return std::unexpected(TranscriberError::download(failure.detail));
  }
  if (!transfer.start_body(*answer)) return std::unexpected(*transfer.failure);  // an answer without a body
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
