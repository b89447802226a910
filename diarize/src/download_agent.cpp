#include <curl/curl.h>

#include <mutex>

#include "kelvanto/diarize/model_files.hpp"

namespace kelvanto::diarize {

namespace {

struct Transfer {
  const DownloadAgent::Sink* sink;
  bool cancelled = false;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  if (!(*transfer->sink)(std::span(reinterpret_cast<const std::uint8_t*>(data), n))) {
    transfer->cancelled = true;
    return 0;
  }
  return n;
}

CURLcode global_init() {
  static const CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT);
  return code;
}

}  // namespace

std::expected<std::unique_ptr<DownloadAgent>, DiarizeError> diarize_download_agent() {
  if (const CURLcode code = global_init(); code != CURLE_OK) {
    return std::unexpected(
        DiarizeError::download(std::string("TLS initialisation failed: ") + curl_easy_strerror(code)));
  }
  CURL* handle = curl_easy_init();
  if (handle == nullptr)
    return std::unexpected(DiarizeError::download("TLS initialisation failed: no HTTP client"));
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, 30L);
  // A read that brings nothing for 120 s ends the transfer.
  curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, 120L);
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(handle, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  return std::unique_ptr<DownloadAgent>(new DownloadAgent(handle));
}

DownloadAgent::~DownloadAgent() {
  curl_easy_cleanup(static_cast<CURL*>(handle_));
}

std::expected<void, DiarizeError> DownloadAgent::get(const std::string& url, const Sink& sink) {
  CURL* handle = static_cast<CURL*>(handle_);
  Transfer transfer{&sink};
  curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &transfer);
  const CURLcode code = curl_easy_perform(handle);
  if (transfer.cancelled) return std::unexpected(DiarizeError::cancelled());
  if (code != CURLE_OK) return std::unexpected(DiarizeError::download(curl_easy_strerror(code)));
  long status = 0;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status > 299) {
    return std::unexpected(DiarizeError::download("HTTP status " + std::to_string(status) + " for " + url));
  }
  return {};
}

}  // namespace kelvanto::diarize
