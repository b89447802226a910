#pragma once

#include <filesystem>
#include <string>

namespace kelvanto::transcriber::tools {

// Writes a whisper model in whisper.cpp's file format with tiny random weights (one 64-wide layer
// on each side, 80 mel bands): it loads and decodes like a real one, fast, saying nothing useful.
// Gives an error text, or nothing on success.
std::string write_whisper_test_model(const std::filesystem::path& out, bool english_only);

}  // namespace kelvanto::transcriber::tools
