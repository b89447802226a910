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

// The HTTP client of model downloads: TLS with certificate and host checks, 30 s to connect, 120 s
// without data ends a read, at most 5 redirects, never a proxy, only http and https.
struct DownloadAgent {
  // Extra trust anchors (a PEM file) on top of the system's; only tests have a use for it.
  std::optional<std::filesystem::path> extra_ca_file;
};

std::expected<DownloadAgent, TranscriberError> download_agent(
    std::optional<std::filesystem::path> extra_ca_file = std::nullopt);

// Bytes written so far and the announced total, when the server sent one.
using DownloadProgress = std::function<void(std::uint64_t, std::optional<std::uint64_t>)>;

// Streams `url` into "<file>.partial" in `dest_dir` while hashing it, checks the SHA-256 digest and
// renames it into place. Gives the installed file's size.
std::expected<std::uint64_t, TranscriberError> download_model(
    const std::filesystem::path& dest_dir, const DownloadAgent& agent, std::string_view url,
    std::string_view file_name, std::string_view expected_sha256,
    const std::shared_ptr<std::atomic<bool>>& cancel, const DownloadProgress& progress);

}  // namespace kelvanto::transcriber
