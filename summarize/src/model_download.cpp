/*
 * Downloads the model files for summarising and for embedding and reports any failure as a
 * SummarizeError. Both public functions reduce their own catalogue type to a Row and hand it to
 * fetch, together with their own log target and wording. fetch builds the download source, lets
 * the platform downloader do the transfer, and passes a failure through from_failure. Cancellation
 * and progress go straight through to the downloader.
 */
#include "kelvanto/summarize/model_download.hpp"

#include <fmt/format.h>

#include "kelvanto/base/log.hpp"
#include "kelvanto/platform/model_download.hpp"

namespace kelvanto::summarize {
namespace {

// Takes the failure by value so its digest and message strings can be moved out. A plain download
// failure leaves the switch and shares the final return with any value outside the enum.
SummarizeError from_failure(platform::DownloadFailure failure, std::string_view file_name) {
  using Kind = platform::DownloadFailure::Kind;
  switch (failure.kind) {
    case Kind::io:
      return SummarizeError::io(failure.io_error);
    case Kind::cancelled:
      return SummarizeError::download_cancelled();
    case Kind::hash_mismatch:
      return SummarizeError::hash_mismatch(std::string(file_name), std::move(failure.expected),
                                           std::move(failure.actual));
    case Kind::download:
      break;
  }
  return SummarizeError::download(std::move(failure.message));
}

// Borrowed views into the caller's catalogue entry, good for one fetch call; what must last longer
// is copied into std::string there.
struct Row {
  std::string_view id;
  std::string_view file_name;
  std::string_view url;
  std::optional<std::string_view> sha256;
};

std::expected<std::filesystem::path, SummarizeError> fetch(const std::filesystem::path& models_dir,
                                                           const Row& row, std::string missing_digest,
                                                           std::string_view log_target, std::string_view what,
                                                           const std::atomic<bool>& cancel,
                                                           const ModelDownloadProgress& progress) {
  // Stays empty when the row pins no digest; missing_digest is the text given to the downloader
  // for that case.
  std::optional<std::string> digest;
  if (row.sha256) digest = std::string(*row.sha256);
  const auto source = platform::with_test_model_source(
      {std::string(row.id), std::string(row.file_name), std::string(row.url), std::move(digest)});
  platform::ModelDownloadOptions options;
  options.missing_digest_message = std::move(missing_digest);
  // The callback holds references to this frame, so it must not be kept beyond this call. It logs
  // source.url rather than row.url because the source has passed through with_test_model_source.
  options.before_request = [&](const std::filesystem::path& partial) {
    base::log::info(log_target, "downloading {} {} from {} -> {}", what, row.id, source.url,
                    partial.string());
  };
  auto fetched = platform::download_model_file(models_dir, source, cancel, progress, options);
  if (!fetched) return std::unexpected(from_failure(std::move(fetched.error()), row.file_name));
  return *fetched;
}

}  // namespace

std::expected<std::filesystem::path, SummarizeError> download_summarizer_model_file(
    const std::filesystem::path& models_dir, const SummarizerModelEntry& entry,
    const std::atomic<bool>& cancel, const ModelDownloadProgress& progress) {
  return fetch(models_dir, {entry.id, entry.file_name, entry.url, entry.sha256},
               fmt::format("model {} has no pinned sha256; refusing to download unverified bytes", entry.id),
               "kelvanto_summarize::model", "summariser model", cancel, progress);
}

std::expected<std::filesystem::path, SummarizeError> download_embedding_model_file(
    const std::filesystem::path& models_dir, const EmbeddingModelSpec& spec, const std::atomic<bool>& cancel,
    const ModelDownloadProgress& progress) {
  return fetch(
      models_dir, {spec.id, spec.file_name, spec.url, spec.sha256},
      fmt::format("embedding model {} has no pinned sha256; refusing to download unverified bytes", spec.id),
      "kelvanto_summarize::embed_model", "embedding model", cancel, progress);
}

}  // namespace kelvanto::summarize
