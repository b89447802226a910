// The test-model generator's command line: help on standard output, and no option taken for a file.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "kelvanto_test_paths.hpp"
#include "test_support.hpp"

namespace kelvanto::transcriber {
namespace {

struct Run {
  int status = -1;
  std::string out;
};

// Runs the generator in `folder`, its standard error dropped.
Run generator(const std::filesystem::path& folder, const std::string& args) {
  const std::string command =
      "cd " + testing::quoted(folder) + " && " + KELVANTO_GEN_MODEL_BINARY + " " + args + " 2>/dev/null";
  Run run;
  FILE* pipe = ::popen(command.c_str(), "r");
  char buffer[4096];
  while (const auto got = std::fread(buffer, 1, sizeof buffer, pipe)) run.out.append(buffer, got);
  const int status = ::pclose(pipe);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

TEST(GenTestModelTool, HelpPrintsTheUsageAndWritesNothing) {
  testing::TempDir dir;
  for (const char* args :
       {"--help", "-h", "whisper --help", "parakeet -h", "whisper --english-only --help"}) {
    SCOPED_TRACE(args);
    const auto run = generator(dir.path(), args);
    EXPECT_EQ(run.status, 0);
    EXPECT_TRUE(run.out.starts_with("usage: kelvanto-gen-test-model whisper [--english-only] OUT\n"))
        << run.out;
    EXPECT_NE(run.out.find("  parakeet "), std::string::npos) << run.out;
  }
  // Usage errors go to standard error with status 2; an option is never a file name.
  for (const char* args : {"", "whisper", "parakeet --bogus", "whisper --bogus", "mystery out.bin"}) {
    SCOPED_TRACE(args);
    const auto run = generator(dir.path(), args);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

}  // namespace
}  // namespace kelvanto::transcriber
