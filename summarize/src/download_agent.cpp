/*
 * Wraps the platform library's HTTP client so that its failures reach the summarizer as `Download`
 * errors. build_download_agent() creates the client, and get() then runs one transfer, handing
 * body chunks to the caller's sink. The redirect check is a separate function that get() does not
 * call: the caller passes it the requested address and the final one from the response.
 */
#include "kelvanto/summarize/download_agent.hpp"

#include <fmt/format.h>

#include "kelvanto/platform/download_agent.hpp"

namespace kelvanto::summarize {

struct DownloadAgent::Impl {
  platform::DownloadAgent client;
};

DownloadAgent::DownloadAgent(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here, where Impl is complete, because unique_ptr needs the full type to delete it. A
// moved-from agent holds no Impl, so it may only be destroyed or assigned to.
DownloadAgent::~DownloadAgent() = default;
DownloadAgent::DownloadAgent(DownloadAgent&&) noexcept = default;
DownloadAgent& DownloadAgent::operator=(DownloadAgent&&) noexcept = default;

void DownloadAgent::set_ca_file_for_tests(std::string path) { impl_->client.set_ca_file(std::move(path)); }

std::expected<DownloadAgent, SummarizeError> build_download_agent() {
  auto client = platform::DownloadAgent::create();
  if (!client) {
    using Kind = platform::AgentSetupFailure::Kind;
    switch (client.error().kind) {
      case Kind::no_tls:
        return std::unexpected(SummarizeError::download("TLS connector setup failed: no TLS support in libcurl"));
      case Kind::no_handle:
        return std::unexpected(SummarizeError::download("TLS connector setup failed: curl_easy_init"));
      case Kind::init:
        return std::unexpected(
            SummarizeError::download(fmt::format("TLS connector setup failed: {}", client.error().cause)));
    }
  }
  return DownloadAgent(std::make_unique<DownloadAgent::Impl>(DownloadAgent::Impl{std::move(*client)}));
}

std::expected<DownloadResponse, SummarizeError> DownloadAgent::get(const std::string& url, const ChunkSink& sink) {
  const auto answer =
      impl_->client.get(url, [&](std::string_view chunk, const platform::HttpAnswer&) { return sink(chunk); });
  if (!answer) {
    if (answer.error().aborted) return std::unexpected(SummarizeError::download("transfer aborted"));
    return std::unexpected(SummarizeError::download(fmt::format("{}: {}", url, answer.error().detail)));
  }
  // The HTTP status is passed on without being judged here, so the caller has to check it before
  // using the body.
  return DownloadResponse{answer->status, answer->final_url, answer->content_length};
}

std::expected<void, SummarizeError> refuse_insecure_redirect(std::string_view requested, std::string_view final_url) {
  constexpr std::string_view kSecure = "https://";
  // https to http is refused; http to http and http to https pass.
  if (requested.starts_with(kSecure) && !final_url.starts_with(kSecure)) {
    return std::unexpected(SummarizeError::download(
        fmt::format("refusing insecure redirect: {} was downgraded to {}", requested, final_url)));
  }
  return {};
}

}  // namespace kelvanto::summarize
