#pragma once

#include <array>
#include <atomic>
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
  // The pinned SHA-256 of the downloaded file (of the archive, for a row with a member), lower-case
  // hex; a row without one is never downloaded. A setting of the build.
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

// Bytes of the current file so far, and its Content-Length when the server sent one.
using DiarizeDownloadProgress = std::function<void(std::uint64_t, std::optional<std::uint64_t>)>;

// One row through platform::download_model_file (the diarization family's texts and log line);
// a row with an archive member is unpacked from the verified archive into its final file. Refuses
// a row without a pinned digest before anything is created. Gives the final path.
std::expected<std::filesystem::path, DiarizeError> download_diarize_model(
    const std::filesystem::path& models_dir, const DiarizeModelSpec& spec, const std::atomic<bool>& cancel,
    const DiarizeDownloadProgress& progress);

}  // namespace kelvanto::diarize
