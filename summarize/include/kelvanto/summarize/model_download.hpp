#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>

#include "kelvanto/summarize/error.hpp"
#include "kelvanto/summarize/model_catalog.hpp"

// The summarizer and embedding downloads: platform::download_model_file with this library's
// texts, log lines and error kind. Each refuses a row without a pinned digest before anything is
// created, and gives the final path.
namespace kelvanto::summarize {

// Bytes so far, and the Content-Length when the server sent one.
using ModelDownloadProgress = std::function<void(std::uint64_t, std::optional<std::uint64_t>)>;

std::expected<std::filesystem::path, SummarizeError> download_summarizer_model_file(
    const std::filesystem::path& models_dir, const SummarizerModelEntry& entry,
    const std::atomic<bool>& cancel, const ModelDownloadProgress& progress);

std::expected<std::filesystem::path, SummarizeError> download_embedding_model_file(
    const std::filesystem::path& models_dir, const EmbeddingModelSpec& spec, const std::atomic<bool>& cancel,
    const ModelDownloadProgress& progress);

}  // namespace kelvanto::summarize
