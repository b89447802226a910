// Detection from PATH and HOME, and where the server program is found.
#include "kelvanto/app/agent_connect/agent_tools.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "../program_harness.hpp"
#include "kelvanto/app/agent_connect/connection_plan.hpp"
#include "kelvanto/app/agent_connect/server_launch.hpp"

namespace kelvanto::app::agent_connect {
namespace {

namespace fs = std::filesystem;

// PATH, HOME and the working folder of one case, put back afterwards.
class DetectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_cwd = fs::current_path();
    for (const char* name : {"PATH", "HOME"}) {
      if (const char* value = std::getenv(name)) saved.emplace_back(name, value);
    }
    fs::create_directories(home());
    fs::current_path(dir.path());
  }
  void TearDown() override {
    fs::current_path(old_cwd);
    ::unsetenv("PATH");
    ::unsetenv("HOME");
    for (const auto& [name, value] : saved) ::setenv(name.c_str(), value.c_str(), 1);
  }
  fs::path home() const { return dir.path() / "home"; }
  std::vector<std::string> order() const {
    std::vector<std::string> ids;
    for (const DetectedAgentTool& tool : detect_agent_tools())
      ids.push_back(std::string(tool.info->id) + (tool.detected ? "+" : "-"));
    return ids;
  }

  base::TempDir dir;
  fs::path old_cwd;
  std::vector<std::pair<std::string, std::string>> saved;
};

TEST_F(DetectionTest, PathEntriesHomeFoldersAndTheOrderOfTheReply) {
  ::setenv("HOME", home().c_str(), 1);
  const std::string bin = (dir.path() / "bin").string();
  fs::create_directories(bin);
  ::setenv("PATH", (bin + ":/nonexistent").c_str(), 1);
  EXPECT_EQ(order(), (std::vector<std::string>{"claude-code-", "codex-", "vscode-"}));

  // A folder named claude is not a program; a codex file without the execute bit counts.
  fs::create_directories(fs::path(bin) / "claude");
  testing::write_file(fs::path(bin) / "codex", "");
  ::chmod((fs::path(bin) / "codex").c_str(), 0644);
  EXPECT_EQ(order(), (std::vector<std::string>{"codex+", "claude-code-", "vscode-"}));
  fs::remove(fs::path(bin) / "codex");

  // VS Code and Claude Code are connected through their programs: a folder VS Code left, or a
  // program without the execute bit, is not an installed tool.
  fs::create_directories(home() / ".config/Code/User");
  fs::create_directories(home() / "Library/Application Support/Code/User");
  testing::write_file(fs::path(bin) / "code", "");
  ::chmod((fs::path(bin) / "code").c_str(), 0644);
  EXPECT_EQ(order(), (std::vector<std::string>{"claude-code-", "codex-", "vscode-"}));
  ::chmod((fs::path(bin) / "code").c_str(), 0755);
  EXPECT_EQ(order(), (std::vector<std::string>{"vscode+", "claude-code-", "codex-"}));

  // An empty entry is the working folder; HOME/.codex alone is enough for Codex.
  testing::write_file(dir.path() / "claude", "");
  ::chmod((dir.path() / "claude").c_str(), 0755);
  ::setenv("PATH", ("/nonexistent::" + bin).c_str(), 1);
  fs::create_directories(home() / ".codex");
  EXPECT_EQ(order(), (std::vector<std::string>{"claude-code+", "codex+", "vscode+"}));

  ::unsetenv("PATH");
  ::unsetenv("HOME");
  EXPECT_FALSE(find_on_path("claude"));
  EXPECT_EQ(order(), (std::vector<std::string>{"claude-code-", "codex-", "vscode-"}));
}

TEST(ServerLaunchTest, TheServerBesideTheProgramOrItsBareName) {
  base::TempDir dir;
  const fs::path program = dir.path() / "kelvanto";
  EXPECT_EQ(server_command_beside(program), "kelvanto-mcp-server");
  EXPECT_EQ(server_command_beside(std::nullopt), "kelvanto-mcp-server");
  fs::create_directories(dir.path() / "kelvanto-mcp-server");
  EXPECT_EQ(server_command_beside(program), "kelvanto-mcp-server");
  fs::remove(dir.path() / "kelvanto-mcp-server");
  testing::write_file(dir.path() / "kelvanto-mcp-server", "");
  EXPECT_EQ(server_command_beside(program), (dir.path() / "kelvanto-mcp-server").string());
  EXPECT_EQ(make_absolute("/a/b"), fs::path("/a/b"));
  EXPECT_EQ(make_absolute("rel/v"), fs::current_path() / "rel/v");
}

// Pasted into a shell, each argument is one word with nothing expanded; plain ones stay readable.
TEST(JoinArgsTest, QuotesForTheShellWhereNeeded) {
  EXPECT_EQ(join_args_for_display({"mcp", "/a/b-c_d.toml", "--x=1", "", "a b", "x\xC2\xA0y", "q\"uote",
                                   "it's", "$(x)", "`x`", "b\\s", "~"}),
            "mcp /a/b-c_d.toml --x=1 '' 'a b' 'x\xC2\xA0y' 'q\"uote' 'it'\\''s' '$(x)' '`x`' 'b\\s' '~'");
}

}  // namespace
}  // namespace kelvanto::app::agent_connect
