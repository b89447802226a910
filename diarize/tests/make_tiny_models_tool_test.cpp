// The tiny-model writer's command line: help on standard output, and no option taken for the folder.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "kelvanto/base/temp_dir.hpp"
#include "kelvanto_test_paths.hpp"

namespace kelvanto::diarize {
namespace {

struct Run {
  int status = -1;
  std::string out;
};

Run script(const std::filesystem::path& folder, const std::string& args) {
  const std::string command = "cd '" + folder.string() + "' && /usr/bin/python3 '" + KELVANTO_SOURCE_DIR +
                              "/diarize/tools/make_tiny_models.py' " + args + " 2>/dev/null";
  Run run;
  FILE* pipe = ::popen(command.c_str(), "r");
  char buffer[4096];
  while (const auto got = std::fread(buffer, 1, sizeof buffer, pipe)) run.out.append(buffer, got);
  const int status = ::pclose(pipe);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

TEST(MakeTinyModelsTool, HelpPrintsTheUsageAndWritesNothing) {
  base::TempDir dir;
  for (const char* args : {"--help", "-h"}) {
    const auto run = script(dir.path(), args);
    EXPECT_EQ(run.status, 0) << args;
    EXPECT_TRUE(run.out.starts_with("usage: make_tiny_models.py OUTDIR\n")) << run.out;
  }
  for (const char* args : {"", "--bogus", "a b"}) {
    const auto run = script(dir.path(), args);
    EXPECT_EQ(run.status, 2) << args;
    EXPECT_EQ(run.out, "") << args;
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

}  // namespace
}  // namespace kelvanto::diarize
