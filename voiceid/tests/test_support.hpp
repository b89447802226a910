/*
 * Writes and reads whole files in binary mode, so strings round-trip without newline translation.
 */
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

namespace kelvanto::voiceid {

inline void write_text(const std::filesystem::path& path, const std::string& text) {
  // Replaces existing content; the temporary stream flushes and closes as this statement ends.
  std::ofstream(path, std::ios::binary) << text;
}

inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that fails to open reads as an empty string.
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace kelvanto::voiceid
