#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kelvanto/summarize/error.hpp"

// The HTTP client of the model downloads: TLS verification always on, 30 s to connect, 120 s
// without a byte before a read gives up (no total limit, so a slow multi-gigabyte file is never
// cut off), at most five redirects, no proxy taken from the environment.
namespace kelvanto::summarize {

struct DownloadResponse {
  long status = 0;
  std::string final_url;  // where the body finally came from
  std::optional<std::uint64_t> content_length;
};

class DownloadAgent {
 public:
  // Receives each chunk of the body; returning false aborts the transfer.
  using ChunkSink = std::function<bool(std::string_view chunk)>;

  ~DownloadAgent();
  DownloadAgent(DownloadAgent&&) noexcept;
  DownloadAgent& operator=(DownloadAgent&&) noexcept;

  // GET `url`, passing the body of the final response to `sink`. A transfer failure (connection,
  // TLS, time-out, too many redirects, aborted by the sink) is a `Download` error.
  std::expected<DownloadResponse, SummarizeError> get(const std::string& url, const ChunkSink& sink);

  // Test builds only: trust this CA file instead of the system's store (verification stays on).
  void set_ca_file_for_tests(std::string path);

 struct Impl;

 private:
  friend std::expected<DownloadAgent, SummarizeError> build_download_agent();
  explicit DownloadAgent(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Fails with `Download` when the TLS transport cannot be set up.
std::expected<DownloadAgent, SummarizeError> build_download_agent();

// A request to an "https://" address whose final address is not one: "refusing insecure
// redirect: {} was downgraded to {}" (as a `Download` error). Every other pair is accepted.
std::expected<void, SummarizeError> refuse_insecure_redirect(std::string_view requested, std::string_view final_url);

}  // namespace kelvanto::summarize
