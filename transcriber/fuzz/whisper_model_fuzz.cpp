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
  char name[] = "/tmp/kelvanto-model-fuzz-XXXXXX";
  if (mkdtemp(name) == nullptr) std::abort();
  model = std::filesystem::path(name) / "ggml-tiny.bin";
  std::atexit([] { std::filesystem::remove_all(model.parent_path()); });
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
