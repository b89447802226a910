#pragma once

#include <cstddef>
#include <string_view>

namespace kelvanto::ui_assets {

// A Brotli-compressed file as the build packs it into the program.
struct PackedFile {
  std::string_view path;
  std::string_view mime;
  const unsigned char* data;
  std::size_t size;
  std::size_t original_size;
  std::string_view etag;  // quoted, from the original bytes
};

// Generated at build time from the front end's build output, sorted by path.
extern const PackedFile kPackedFiles[];
extern const std::size_t kPackedFileCount;

}  // namespace kelvanto::ui_assets
