// The tiny-model writer's command line: help on standard output, and no option taken for the folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "kelvanto/base/temp_dir.hpp"
#include "kelvanto/platform/program_run.hpp"
#include "kelvanto_test_paths.hpp"

namespace kelvanto::diarize {
namespace {

using Args = std::vector<std::string>;

// Runs the script in `folder`; its standard error is read apart and not checked.
platform::ProgramRun script(const std::filesystem::path& folder, Args args) {
  args.insert(args.begin(), std::string(KELVANTO_SOURCE_DIR) + "/diarize/tools/make_tiny_models.py");
  auto run = platform::run_program({.program = "/usr/bin/python3", .args = std::move(args), .cwd = folder},
                                   std::nullopt, {});
  EXPECT_TRUE(run) << run.error().message();
  // Without a deadline a run that started always has a status.
  return run ? std::move(*run) : platform::ProgramRun{.status = platform::ExitStatus{}};
}

TEST(MakeTinyModelsTool, HelpPrintsTheUsageAndWritesNothing) {
  base::TempDir dir;
  for (const Args& args : {Args{"--help"}, Args{"-h"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    const auto run = script(dir.path(), args);
    EXPECT_EQ(run.status->code, 0);
    EXPECT_TRUE(run.output.out.starts_with("usage: make_tiny_models.py OUTDIR\n")) << run.output.out;
  }
  for (const Args& args : {Args{}, Args{"--bogus"}, Args{"a", "b"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    const auto run = script(dir.path(), args);
    EXPECT_EQ(run.status->code, 2);
    EXPECT_EQ(run.output.out, "");
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

}  // namespace
}  // namespace kelvanto::diarize
