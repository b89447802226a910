/*
 * Finds packed front-end files by path and hands them out either as stored Brotli bytes or
 * decompressed into a new string. Both ways share one binary search, which relies on the generated
 * table being sorted by path.
 */
#include "kelvanto/ui_assets/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>

#include "kelvanto/ui_assets/packed_file.hpp"

namespace kelvanto::ui_assets {

namespace {

const PackedFile* find_file(std::string_view path) {
  if (path == "/") path = "/index.html";
  const auto* end = kPackedFiles + kPackedFileCount;
  // This gives the first entry not below the path, which may be a different file, so equality is
  // checked afterwards.
  const auto* file = std::lower_bound(kPackedFiles, end, path,
                                      [](const PackedFile& f, std::string_view p) { return f.path < p; });
  return file == end || file->path != path ? nullptr : file;
}

}  // namespace

std::optional<PackedAsset> find_packed_asset(std::string_view path) {
  const auto* file = find_file(path);
  if (!file) return std::nullopt;
  return PackedAsset{{reinterpret_cast<const char*>(file->data), file->size}, file->mime, file->etag};
}

std::optional<Asset> find_asset(std::string_view path) {
  const auto* file = find_file(path);
  if (!file) return std::nullopt;

  std::string bytes(file->original_size, '\0');
  std::size_t decoded = bytes.size();
  // On input, decoded is the room available; on return, the bytes written. A corrupt or short file
  // is reported as absent.
  if (BrotliDecoderDecompress(file->size, file->data, &decoded,
                              reinterpret_cast<std::uint8_t*>(bytes.data())) !=
          BROTLI_DECODER_RESULT_SUCCESS ||
      decoded != file->original_size) {
    return std::nullopt;
  }
  return Asset{std::move(bytes), std::string(file->mime)};
}

std::vector<std::string> asset_paths() {
  std::vector<std::string> paths;
  for (std::size_t i = 0; i < kPackedFileCount; ++i) paths.emplace_back(kPackedFiles[i].path);
  return paths;
}

}  // namespace kelvanto::ui_assets
