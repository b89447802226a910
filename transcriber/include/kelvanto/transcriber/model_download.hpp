#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kelvanto/transcriber/error.hpp"

namespace kelvanto::transcriber {

// Proof that the HTTP client of model downloads (platform::DownloadAgent) can be set up here;
// each download builds its own.
struct DownloadAgent {};

std::expected<DownloadAgent, TranscriberError> download_agent();

// Bytes written so far and the announced total, when the server sent one.
using DownloadProgress = std::function<void(std::uint64_t, std::optional<std::uint64_t>)>;

// platform::download_model_file in its speech form: the cancel flag is read before each chunk is
// kept, and a cancellation is logged. The caller has checked that a digest is pinned. Gives the
// installed file's size (0 when it cannot be read).
std::expected<std::uint64_t, TranscriberError> download_model(
    const std::filesystem::path& dest_dir, const DownloadAgent& agent, std::string_view url,
    std::string_view file_name, std::string_view expected_sha256,
    const std::shared_ptr<std::atomic<bool>>& cancel, const DownloadProgress& progress);

}  // namespace kelvanto::transcriber
