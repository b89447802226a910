#include "kelvanto/summarize/download_agent.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <mutex>

namespace kelvanto::summarize {
namespace {

struct Transfer {
  const DownloadAgent::ChunkSink* sink;
  bool aborted = false;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::size_t bytes = size * count;
  if (!(*transfer->sink)(std::string_view(data, bytes))) {
    transfer->aborted = true;
    return 0;
  }
  return bytes;
}

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

struct DownloadAgent::Impl {
  CURL* handle = nullptr;
  std::string ca_file;
  ~Impl() {
    if (handle) curl_easy_cleanup(handle);
  }
};

DownloadAgent::DownloadAgent(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
DownloadAgent::~DownloadAgent() = default;
DownloadAgent::DownloadAgent(DownloadAgent&&) noexcept = default;
DownloadAgent& DownloadAgent::operator=(DownloadAgent&&) noexcept = default;

void DownloadAgent::set_ca_file_for_tests(std::string path) { impl_->ca_file = std::move(path); }

std::expected<DownloadAgent, SummarizeError> build_download_agent() {
  global_init();
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  if (!info || !(info->features & CURL_VERSION_SSL))
    return std::unexpected(SummarizeError::download("TLS connector setup failed: no TLS support in libcurl"));
  auto impl = std::make_unique<DownloadAgent::Impl>();
  impl->handle = curl_easy_init();
  if (!impl->handle) return std::unexpected(SummarizeError::download("TLS connector setup failed: curl_easy_init"));
  return DownloadAgent(std::move(impl));
}

std::expected<DownloadResponse, SummarizeError> DownloadAgent::get(const std::string& url, const ChunkSink& sink) {
  CURL* curl = impl_->handle;
  curl_easy_reset(curl);
  Transfer transfer{&sink};
  char error_text[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 30L);
  // A read times out after 120 s without data; there is no limit on the whole transfer.
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, 120L);
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!impl_->ca_file.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, impl_->ca_file.c_str());

  const CURLcode code = curl_easy_perform(curl);
  if (code != CURLE_OK) {
    if (transfer.aborted) return std::unexpected(SummarizeError::download("transfer aborted"));
    const std::string detail = error_text[0] ? error_text : curl_easy_strerror(code);
    return std::unexpected(SummarizeError::download(fmt::format("{}: {}", url, detail)));
  }
  DownloadResponse response;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.status);
  char* effective = nullptr;
  curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &effective);
  response.final_url = effective ? effective : url;
  curl_off_t length = -1;
  curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  if (length >= 0) response.content_length = static_cast<std::uint64_t>(length);
  return response;
}

std::expected<void, SummarizeError> refuse_insecure_redirect(std::string_view requested, std::string_view final_url) {
  constexpr std::string_view kSecure = "https://";
  if (requested.starts_with(kSecure) && !final_url.starts_with(kSecure)) {
    return std::unexpected(SummarizeError::download(
        fmt::format("refusing insecure redirect: {} was downgraded to {}", requested, final_url)));
  }
  return {};
}

}  // namespace kelvanto::summarize
