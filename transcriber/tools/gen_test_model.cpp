// kelvanto-gen-test-model: writes tiny random-weight models for the tests and benchmarks.
//   kelvanto-gen-test-model whisper [--english-only] OUT
//   kelvanto-gen-test-model parakeet OUT
#include <cstdio>
#include <string_view>

#include "parakeet_test_model.hpp"
#include "whisper_test_model.hpp"

namespace {

constexpr const char* kUsage =
    "usage: kelvanto-gen-test-model whisper [--english-only] OUT\n"
    "       kelvanto-gen-test-model parakeet OUT\n";

// Bad arguments end with 2 and the text on stderr, which keeps them apart from a failed write,
// which ends with 1.
int usage() {
  std::fputs(kUsage, stderr);
  return 2;
}

int help() {
  std::fputs(kUsage, stdout);
  std::fputs(
      "\nWrites a tiny random-weight model file to OUT for the tests and benchmarks:\n"
      "  whisper          a whisper model in ggml format (multilingual)\n"
      "  --english-only   an English-only whisper model\n"
      "  parakeet         a parakeet transducer model in ggml format\n"
      "  -h, --help       print this help and exit\n",
      stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Help is looked for in every position before anything else, so "parakeet --help" prints it
  // instead of failing on the arguments.
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") return help();
  }
  // From here on argv[1] and argv[2] are known to exist.
  if (argc < 3) return usage();
  const std::string_view kind = argv[1];
  if (kind == "parakeet") {
    if (argc != 3 || std::string_view(argv[2]).starts_with("-")) return usage();
    const auto problem = kelvanto::transcriber::tools::write_parakeet_test_model(argv[2]);
    // The writers return an empty string on success and the reason otherwise.
    if (!problem.empty()) {
      std::fprintf(stderr, "kelvanto-gen-test-model: %s\n", problem.c_str());
      return 1;
    }
    return 0;
  }
  if (kind != "whisper") return usage();
  bool english_only = false;
  const char* out = nullptr;
  // The flag may stand before or after OUT. The first argument without a leading "--" becomes OUT;
  // a second one, or an unknown "--" option, ends in usage.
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
