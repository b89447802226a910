// kelvanto-gen-test-model: writes tiny random-weight models for the tests and benchmarks.
//   kelvanto-gen-test-model whisper [--english-only] OUT
//   kelvanto-gen-test-model parakeet OUT
#include <cstdio>
#include <string_view>

#include "parakeet_test_model.hpp"
#include "whisper_test_model.hpp"

namespace {

int usage() {
  std::fputs("usage: kelvanto-gen-test-model whisper [--english-only] OUT\n"
             "       kelvanto-gen-test-model parakeet OUT\n",
             stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return usage();
  const std::string_view kind = argv[1];
  if (kind == "parakeet") {
    if (argc != 3) return usage();
    const auto problem = kelvanto::transcriber::tools::write_parakeet_test_model(argv[2]);
    if (!problem.empty()) {
      std::fprintf(stderr, "kelvanto-gen-test-model: %s\n", problem.c_str());
      return 1;
    }
    return 0;
  }
  if (kind != "whisper") return usage();
  bool english_only = false;
  const char* out = nullptr;
  for (int i = 2; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--english-only") {
      english_only = true;
    } else if (!out && !arg.starts_with("--")) {
      out = argv[i];
    } else {
      return usage();
    }
  }
  if (!out) return usage();
  const auto problem = kelvanto::transcriber::tools::write_whisper_test_model(out, english_only);
  if (!problem.empty()) {
    std::fprintf(stderr, "kelvanto-gen-test-model: %s\n", problem.c_str());
    return 1;
  }
  return 0;
}
