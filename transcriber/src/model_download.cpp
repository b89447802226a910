/*
 * Adapts the platform's model downloader to this library's error type. Setup checks that an HTTP
 * client can be created, and the download itself hands the request, progress callback and cancel
 * flag to the platform, then turns its failure kinds into TranscriberError values. A successful
 * download returns the size of the installed file.
 */
#include "kelvanto/transcriber/model_download.hpp"

#include "kelvanto/base/log.hpp"
#include "kelvanto/platform/download_agent.hpp"
#include "kelvanto/platform/model_download.hpp"

namespace kelvanto::transcriber {
namespace {

constexpr std::string_view kTarget = "kelvanto_transcriber::model";

// Takes the failure by value so that its strings can be moved out. The download kind leaves the
// switch and shares the final return, which carries the platform's message on.
TranscriberError from_failure(platform::DownloadFailure failure, std::string_view file_name) {
  using Kind = platform::DownloadFailure::Kind;
  switch (failure.kind) {
    case Kind::io:
      return TranscriberError::io(base::IoError{failure.io_error});
    case Kind::cancelled:
      return TranscriberError::cancelled();
    case Kind::hash_mismatch:
      return TranscriberError{TranscriberError::HashMismatch{
          std::string(file_name), std::move(failure.expected), std::move(failure.actual)}};
    case Kind::download:
      break;
  }
  return TranscriberError::download(std::move(failure.message));
}

}  // namespace

// The platform client is created as a probe and dropped at once; the returned agent carries
// nothing over from it. Callers thus learn of a TLS problem before they start a download.
std::expected<DownloadAgent, TranscriberError> download_agent() {
  if (auto client = platform::DownloadAgent::create(); !client) {
    if (client.error().kind == platform::AgentSetupFailure::Kind::no_tls)
      return std::unexpected(
          TranscriberError::download("TLS initialisation failed: the HTTP client has no TLS support"));
    return std::unexpected(
        TranscriberError::download("TLS initialisation failed: could not create a client"));
  }
  return DownloadAgent{};
}

// The agent parameter is unnamed and unused. The cancel pointer is dereferenced unconditionally,
// so it must not be null.
std::expected<std::uint64_t, TranscriberError> download_model(
    const std::filesystem::path& dest_dir, const DownloadAgent&, std::string_view url,
    std::string_view file_name, std::string_view expected_sha256,
    const std::shared_ptr<std::atomic<bool>>& cancel, const DownloadProgress& progress) {
  const platform::ModelFileSource source{std::string(file_name), std::string(file_name), std::string(url),
                                         std::string(expected_sha256)};
  // A cancellation found before the request is quiet; only one that stops a transfer is logged.
  bool requested = false;
  const auto installed = platform::download_model_file(
      dest_dir, source, *cancel, progress,
      {.before_request = [&](const std::filesystem::path&) { requested = true; },
       .cancel_before_each_read = true});
  if (!installed) {
    if (installed.error().kind == platform::DownloadFailure::Kind::cancelled && requested)
      base::log::info(kTarget, "model download cancelled by user: {}", file_name);
    return std::unexpected(from_failure(installed.error(), file_name));
  }
  std::error_code ec;
  const auto size = std::filesystem::file_size(*installed, ec);
  // The file is already installed here, so a failed size query gives 0 and not an error.
  return ec ? 0 : static_cast<std::uint64_t>(size);
}

}  // namespace kelvanto::transcriber
