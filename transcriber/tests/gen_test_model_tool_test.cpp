// The test-model generator's command line: help on standard output, and no option taken for a file.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "kelvanto_test_paths.hpp"
#include "test_support.hpp"

namespace kelvanto::transcriber {
namespace {

using Args = std::vector<std::string>;

// Runs the generator in `folder`; its standard error is read apart and not checked.
platform::ProgramRun generator(const std::filesystem::path& folder, Args args) {
  return testing::run_to_end({.program = KELVANTO_GEN_MODEL_BINARY, .args = std::move(args), .cwd = folder});
}

TEST(GenTestModelTool, HelpPrintsTheUsageAndWritesNothing) {
  testing::TempDir dir;
  for (const Args& args : {Args{"--help"}, Args{"-h"}, Args{"whisper", "--help"}, Args{"parakeet", "-h"},
                           Args{"whisper", "--english-only", "--help"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    const auto run = generator(dir.path(), args);
    EXPECT_EQ(run.status->code, 0);
    EXPECT_TRUE(run.output.out.starts_with("usage: kelvanto-gen-test-model whisper [--english-only] OUT\n"))
        << run.output.out;
    EXPECT_NE(run.output.out.find("  parakeet "), std::string::npos) << run.output.out;
  }
  // Usage errors go to standard error with status 2; an option is never a file name.
  for (const Args& args : {Args{}, Args{"whisper"}, Args{"parakeet", "--bogus"}, Args{"whisper", "--bogus"},
                           Args{"mystery", "out.bin"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    const auto run = generator(dir.path(), args);
    EXPECT_EQ(run.status->code, 2);
    EXPECT_EQ(run.output.out, "");
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

}  // namespace
}  // namespace kelvanto::transcriber
