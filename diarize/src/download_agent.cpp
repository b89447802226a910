/*
 * Wraps the platform HTTP client for the diarizer and turns its failures into DiarizeError.
 * diarize_download_agent creates the client first and moves it into the hidden Impl, so the agent
 * it returns holds a client that was set up successfully. get streams a body to the caller's sink
 * and judges the HTTP status after the transfer.
 */
#include "kelvanto/platform/download_agent.hpp"

#include <string>

#include "kelvanto/diarize/model_files.hpp"

namespace kelvanto::diarize {

struct DownloadAgent::Impl {
  platform::DownloadAgent client;
};

std::expected<std::unique_ptr<DownloadAgent>, DiarizeError> diarize_download_agent() {
  auto client = platform::DownloadAgent::create();
  if (!client) {
    using Kind = platform::AgentSetupFailure::Kind;
    switch (client.error().kind) {
      case Kind::init:
        return std::unexpected(DiarizeError::download("TLS initialisation failed: " + client.error().cause));
      case Kind::no_tls:
        return std::unexpected(DiarizeError::download("TLS initialisation failed: no TLS support"));
      case Kind::no_handle:
        return std::unexpected(DiarizeError::download("TLS initialisation failed: no HTTP client"));
    }
  }
  return std::unique_ptr<DownloadAgent>(
      new DownloadAgent(std::make_unique<DownloadAgent::Impl>(DownloadAgent::Impl{std::move(*client)})));
}

DownloadAgent::DownloadAgent(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because unique_ptr<Impl> needs the complete Impl to delete it.
DownloadAgent::~DownloadAgent() = default;

std::expected<void, DiarizeError> DownloadAgent::get(const std::string& url, const Sink& sink) {
  // The sink gets raw bytes without the status, so what it has stored counts as a good body only
  // once get returns success.
  const auto answer = impl_->client.get(url, [&](std::string_view chunk, const platform::HttpAnswer&) {
    return sink(std::span(reinterpret_cast<const std::uint8_t*>(chunk.data()), chunk.size()));
  });
  if (!answer) {
    // Tested first so that a stopped transfer is reported as cancelled and not as a failed
    // download.
    if (answer.error().aborted) return std::unexpected(DiarizeError::cancelled());
    return std::unexpected(DiarizeError::download(answer.error().cause));
  }
  if (answer->status < 200 || answer->status > 299) {
    return std::unexpected(
        DiarizeError::download("HTTP status " + std::to_string(answer->status) + " for " + url));
  }
  return {};
}

}  // namespace kelvanto::diarize
