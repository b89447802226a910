#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "kelvanto/base/rfc3339.hpp"
#include "kelvanto/base/temp_dir.hpp"
#include "kelvanto_test_paths.hpp"

// Temporary folders, files, golden files and instants for the vault tests.
namespace kelvanto::vault::testing {

namespace fs = std::filesystem;

using TempFolder = base::TempDir;

inline void write_file(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The names of the folder's entries, sorted.
inline std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// A file of tests/golden; a missing one fails the test.
inline std::string read_golden(const std::string& name) {
  std::ifstream in(fs::path(KELVANTO_TEST_DIR) / "tests" / "golden" / name, std::ios::binary);
  EXPECT_TRUE(in.good()) << "missing golden file " << name;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline base::UtcInstant utc(const char* text) {
  return *base::parse_rfc3339(text);
}

}  // namespace kelvanto::vault::testing
