// A model file offered to the whisper engine: the layout check that keeps damaged files away from it.
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "fuzz_support.hpp"
#include "kelvanto/transcriber/whisper_engine.hpp"

namespace {
std::filesystem::path model;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  model = kelvanto::fuzz::scratch_folder("model") / "ggml-tiny.bin";
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  {
    std::ofstream out(model, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  (void)kelvanto::transcriber::whisper_model_file_problem(model);
  return 0;
}
