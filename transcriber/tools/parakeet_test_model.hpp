#pragma once

#include <filesystem>
#include <string>

namespace kelvanto::transcriber::tools {

// Writes a parakeet TDT model in whisper.cpp's ggml format with tiny random weights (one 8-wide
// encoder layer, 16 mel bands, ten vocabulary pieces): it loads and decodes like a real one, fast,
// saying nothing useful. Gives an error text, or nothing on success.
std::string write_parakeet_test_model(const std::filesystem::path& out);

}  // namespace kelvanto::transcriber::tools
