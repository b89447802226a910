#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

// Helpers shared by the fuzz targets.
namespace kelvanto::fuzz {

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// A property the reader promises (a value it accepted writes back and reads again): breaking it
// is a finding, reported like a crash.
inline void require(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "fuzz property broken: %s\n", what);
  std::abort();
}

// A private folder under the temporary folder (TMPDIR, so CI finds what is left) for the files one
// run hands to a reader; removed at exit.
inline std::filesystem::path scratch_folder(std::string_view tag) {
  static std::vector<std::filesystem::path> made;
  std::string name =
      (std::filesystem::temp_directory_path() / ("kelvanto-" + std::string(tag) + "-fuzz-XXXXXX")).string();
  if (mkdtemp(name.data()) == nullptr) std::abort();
  if (made.empty()) {
    std::atexit([] {
      std::error_code ignored;
      for (const auto& folder : made) std::filesystem::remove_all(folder, ignored);
    });
  }
  return made.emplace_back(name);
}

}  // namespace kelvanto::fuzz
