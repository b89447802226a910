#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kelvanto/diarize/error.hpp"

namespace kelvanto::diarize {

struct DiarizeModelSpec {
  std::string_view id;
  std::string_view label;
  std::string_view file_name;
  std::string_view url;
  std::string_view env_override;
  // The pinned SHA-256 of the downloaded file, lower-case hex; empty until it can be pinned from
  // a verified copy, so no unverified download is ever accepted.
  std::string_view sha256;
  std::optional<std::string_view> archive_member;
  std::uint32_t size_mb;
};

// Segmentation first, then embedding.
const std::array<DiarizeModelSpec, 2>& diarize_model_catalog();
const DiarizeModelSpec& segmentation_model_spec();
const DiarizeModelSpec& embedding_model_spec();

// The override's file when it names a regular file, else the models folder's, else none.
std::optional<std::filesystem::path> resolve_model_path(const std::filesystem::path& models_dir,
                                                        const DiarizeModelSpec& spec);

// The catalogue rows whose file cannot be found, in catalogue order.
std::vector<DiarizeModelSpec> missing_diarize_models(const std::filesystem::path& models_dir);

std::string hex_digest(std::span<const std::uint8_t, 32> digest);

// Copies the member of a .tar.bz2 archive to `destination`, through "<stem>.onnx.partial" and a
// rename; the destination changes only at that rename.
std::expected<void, DiarizeError> extract_archive_member(const std::filesystem::path& archive,
                                                         std::string_view member,
                                                         const std::filesystem::path& destination);

// The HTTP client of model downloads: TLS verified, 30 s to connect, 120 s without data ends a
// transfer, at most 5 redirects.
class DownloadAgent {
 public:
  // Called with each piece of the body; false cancels the download.
  using Sink = std::function<bool(std::span<const std::uint8_t>)>;

  ~DownloadAgent();
  DownloadAgent(const DownloadAgent&) = delete;
  DownloadAgent& operator=(const DownloadAgent&) = delete;

  // The body of `url` into `sink`; a status other than 2xx is a Download error.
  std::expected<void, DiarizeError> get(const std::string& url, const Sink& sink);

 private:
  struct Impl;
  friend std::expected<std::unique_ptr<DownloadAgent>, DiarizeError> diarize_download_agent();
  explicit DownloadAgent(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

std::expected<std::unique_ptr<DownloadAgent>, DiarizeError> diarize_download_agent();

}  // namespace kelvanto::diarize
