// Agent connections checked by the agent tools themselves: the pinned Claude Code and Codex CLI
// (app/tests/agent_connect/real-tools, installed by scripts/fetch-npm.sh) are asked what they see
// after each connect and disconnect of the running program. Each runs with a private HOME, signed
// out, with its update checks and telemetry switched off, so nothing it does leaves the machine.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <thread>

#include "../tests/agent_connect/agent_connect_support.hpp"
#include "kelvanto/platform/program_run.hpp"
#include "kelvanto_test_paths.hpp"

namespace kelvanto::app {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;
using testing::Program;
using testing::ProgramEnvironment;
using testing::read_file;
using testing::write_file;

constexpr std::string_view kMarker =
    "# kelvanto: managed by Kelvanto agent access \xE2\x80\x94 remove with Disconnect";

// Claude Code's documented switches for update checks, telemetry and error reports.
const std::map<std::string, std::string> kQuietTools{{"DISABLE_AUTOUPDATER", "1"},
                                                     {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"},
                                                     {"DISABLE_TELEMETRY", "1"},
                                                     {"DISABLE_ERROR_REPORTING", "1"}};

struct ToolRun {
  int code = -1;
  std::string out;
  std::string err;
};

std::string tool_body(std::string_view id) {
  return json{{"toolId", id}}.dump();
}

class RealAgentToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path tools = KELVANTO_AGENT_TOOLS_DIR;
    const fs::path claude = tools / "@anthropic-ai/claude-code/bin/claude.exe";
    const fs::path codex = tools / "@openai/codex/bin/codex.js";
    ASSERT_TRUE(fs::exists(claude) && fs::exists(codex)) << "run scripts/fetch-npm.sh for " << tools;
    fs::create_directories(bin());
    fs::create_directories(home() / ".codex");
    fs::create_directories(vault());
    fs::create_directories(dir.path() / "tmp");
    fs::create_symlink(claude, bin() / "claude");
    fs::create_symlink(codex, bin() / "codex");
    start_program();
  }
  void TearDown() override { stop_program(); }

  void start_program() {
    std::map<std::string, std::string> variables = tool_variables();
    variables["XDG_DATA_HOME"] = (dir.path() / "data").string();
    variables["KELVANTO_VAULT"] = vault().string();
    program = std::make_unique<Program>(ProgramEnvironment{variables, std::nullopt});
    ASSERT_TRUE(program->wait_for_bridge()) << program->error_output();
  }
  void stop_program() {
    if (!program) return;
    EXPECT_EQ(program->invoke("quit_app"), json({{"ok", nullptr}}));
    EXPECT_EQ(program->wait_for_exit(), 0) << program->error_output();
    program.reset();
  }

  std::map<std::string, std::string> tool_variables() const {
    std::map<std::string, std::string> variables = kQuietTools;
    variables["HOME"] = home().string();
    variables["PATH"] = bin().string() + ":/usr/bin:/bin";
    // Whatever the tools keep stays in the private HOME, whatever this process was given.
    variables["XDG_CONFIG_HOME"] = (home() / ".config").string();
    variables["XDG_CACHE_HOME"] = (home() / ".cache").string();
    variables["XDG_STATE_HOME"] = (home() / ".local/state").string();
    variables["TMPDIR"] = (dir.path() / "tmp").string();
    return variables;
  }

  // A vault name a shell and both tools' formats must carry as it is.
  fs::path vault() const { return dir.path() / "Mes notes \"\xC3\xA7\" \\ back $(touch pwned) it's"; }
  fs::path home() const { return dir.path() / "home"; }
  fs::path bin() const { return dir.path() / "bin"; }
  fs::path codex_file() const { return home() / ".codex" / "config.toml"; }
  fs::path settings_file() const { return dir.path() / "data" / "ing.kelvanto.app" / "settings.json"; }
  std::string server() const {
    return (fs::path(KELVANTO_BINARY).parent_path() / "kelvanto-mcp-server").string();
  }
  std::vector<std::string> server_args(const std::string& vault_path) const {
    return {"--vault", vault_path, "--settings-path", settings_file().string()};
  }
  std::string codex_block(const std::string& vault_path) const {
    return fmt::format(
        "{}\n[mcp_servers.kelvanto]\ncommand = \"{}\"\nargs = [\"--vault\", \"{}\", "
        "\"--settings-path\", \"{}\"]",
        kMarker, server(), toml_escape(vault_path), settings_file().string());
  }
  static std::string toml_escape(const std::string& text) {
    std::string out;
    for (const char c : text) {
      if (c == '\\' || c == '"') out += '\\';
      out += c;
    }
    return out;
  }

  // One tool command, from `cwd` (a fresh folder, where no folder-bound entry applies, by default).
  ToolRun tool(const std::string& name, std::vector<std::string> args,
               std::optional<fs::path> cwd = {}) const {
    const base::TempDir fresh;
    platform::SpawnOptions options;
    options.program = bin() / name;
    options.args = std::move(args);
    options.cwd = cwd.value_or(fresh.path());
    for (const auto& [key, value] : tool_variables()) options.env.emplace_back(key, value);
    auto run = platform::run_program(options, std::chrono::steady_clock::now() + std::chrono::seconds(60),
                                     {.out_max = 1 << 20, .err_max = 1 << 20});
    if (!run || run->timed_out()) {
      ADD_FAILURE() << name << " did not run to its end";
      return {};
    }
    return {run->status->code.value_or(-1), std::move(run->output.out), std::move(run->output.err)};
  }

  ordered_json apply(std::string_view op, std::string_view id) const {
    const ordered_json reply = program->invoke_ordered(fmt::format("apply_agent_{}", op), tool_body(id));
    EXPECT_TRUE(reply.contains("ok")) << op << " " << id << ": " << reply.dump();
    return reply.contains("ok") ? reply["ok"] : reply;
  }

  // What `codex mcp get kelvanto --json` reads; null when Codex has no such server.
  json codex_entry() const {
    const ToolRun run = tool("codex", {"mcp", "get", "kelvanto", "--json"});
    if (run.code != 0) {
      EXPECT_NE(run.err.find("No MCP server named 'kelvanto' found"), std::string::npos) << run.err;
      return nullptr;
    }
    return json::parse(run.out, nullptr, false);
  }
  // `codex mcp list` works on the file (Codex refuses to start on a broken entry).
  void expect_codex_starts(std::string_view why) const {
    const ToolRun run = tool("codex", {"mcp", "list"});
    EXPECT_EQ(run.code, 0) << why << ": " << run.err;
  }
  void expect_codex_runs_this_server(const std::string& vault_path, std::string_view why) const {
    expect_codex_starts(why);
    const json entry = codex_entry();
    ASSERT_TRUE(entry.is_object()) << why;
    EXPECT_EQ(entry["transport"]["command"], server()) << why;
    EXPECT_EQ(entry["transport"]["args"], json(server_args(vault_path))) << why;
  }

  // The "Command:", "Args:" and "Scope:" lines of `claude mcp get kelvanto`; empty when it has none.
  std::map<std::string, std::string> claude_entry(std::optional<fs::path> cwd = {}) const {
    const ToolRun run = tool("claude", {"mcp", "get", "kelvanto"}, cwd);
    std::map<std::string, std::string> fields;
    if (run.code != 0) return fields;
    std::istringstream lines(run.out);
    for (std::string line; std::getline(lines, line);) {
      const auto colon = line.find(": ");
      if (colon == std::string::npos) continue;
      const auto start = line.find_first_not_of(' ');
      fields[line.substr(start, colon - start)] = line.substr(colon + 2);
    }
    return fields;
  }
  std::string shown_args(const std::string& vault_path) const {
    return fmt::format("{}", fmt::join(server_args(vault_path), " "));
  }

  base::TempDir dir;
  std::unique_ptr<Program> program;
};

TEST_F(RealAgentToolsTest, ClaudeCodeSeesOneUserEntryForThisVault) {
  const std::string v = vault().string();
  EXPECT_EQ(apply("connect", "claude-code")["action"], "create");
  auto entry = claude_entry();
  EXPECT_TRUE(entry["Scope"].starts_with("User config")) << entry["Scope"];
  EXPECT_EQ(entry["Command"], server());
  EXPECT_EQ(entry["Args"], shown_args(v));
  // Health-checked from HOME, where Claude Code starts the servers it lists.
  const ToolRun listed = tool("claude", {"mcp", "list"}, home());
  EXPECT_NE(listed.out.find("kelvanto: "), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find("Connected"), std::string::npos) << listed.out;
  EXPECT_EQ(apply("connect", "claude-code")["action"], "noop");

  // The product's own snippet, pasted in a project folder, makes no second entry in another scope.
  const fs::path project = dir.path() / "project";
  fs::create_directories(project);
  const ordered_json snippets = program->invoke_ordered("get_agent_access_client_config");
  ASSERT_TRUE(snippets.contains("ok")) << snippets.dump();
  EXPECT_EQ(tool("claude", {"mcp", "remove", "--scope", "user", "kelvanto"}).code, 0);
  const ToolRun pasted =
      tool("/bin/bash", {"-c", snippets["ok"]["claude_code_command"].get<std::string>()}, project);
  EXPECT_EQ(pasted.code, 0) << pasted.err;
  EXPECT_FALSE(fs::exists(project / "pwned"));
  entry = claude_entry();
  EXPECT_TRUE(entry["Scope"].starts_with("User config")) << entry["Scope"];
  EXPECT_EQ(entry["Args"], shown_args(v));
  EXPECT_EQ(apply("connect", "claude-code")["action"], "noop");

  // A local entry of the user's (a snippet pasted without a scope) beside Kelvanto's user entry:
  // disconnect removes Kelvanto's only.
  EXPECT_EQ(tool("claude", {"mcp", "add", "kelvanto", "--", "/usr/bin/true", "--local"}, project).code, 0);
  EXPECT_EQ(apply("disconnect", "claude-code")["action"], "remove");
  EXPECT_TRUE(claude_entry().empty());
  EXPECT_TRUE(claude_entry(project)["Scope"].starts_with("Local config")) << claude_entry(project)["Scope"];
  // With only that local entry, Claude Code has no user entry: connect makes one.
  EXPECT_EQ(apply("disconnect", "claude-code")["action"], "noop");
  EXPECT_EQ(apply("connect", "claude-code")["action"], "create");
  EXPECT_EQ(claude_entry()["Args"], shown_args(v));
  EXPECT_EQ(claude_entry(project)["Command"], "/usr/bin/true");

  // An entry for the vault at its old place is brought to this one.
  EXPECT_EQ(tool("claude", {"mcp", "remove", "--scope", "user", "kelvanto"}).code, 0);
  std::vector<std::string> old{"mcp", "add", "--scope", "user", "kelvanto", "--", server()};
  for (const std::string& arg : server_args("/old/vault")) old.push_back(arg);
  EXPECT_EQ(tool("claude", old).code, 0);
  EXPECT_EQ(apply("connect", "claude-code")["action"], "update");
  EXPECT_EQ(claude_entry()["Args"], shown_args(v));
  EXPECT_EQ(apply("disconnect", "claude-code")["action"], "remove");
  EXPECT_TRUE(claude_entry().empty());
}

struct CodexCase {
  std::string name;
  std::string before;     // config.toml before the connect
  std::string connected;  // appended after the connect, as a user would
};

// Connect, a user's addition, a connect after the vault moved, disconnect: Codex reads this server
// throughout, keeps the user's additions, and after the disconnect starts with no Kelvanto entry.
TEST_F(RealAgentToolsTest, CodexReadsEachStepAndStartsAfterTheDisconnect) {
  const std::vector<CodexCase> cases{
      {"tables under the entry", "model = \"o3\"\n",
       "[mcp_servers.kelvanto.env]\nKELVANTO_X = \"1\"\n[mcp_servers.kelvanto.tools.search_meetings]\n"
       "approval_mode = \"approve\"\n"},
      {"a header inside a multi-line string",
       "[profiles.work]\nnotes = \"\"\"\n[mcp_servers.kelvanto]\n[end]\n\"\"\"\n", ""},
      {"a key of the user's in the entry", "", "default_tools_approval_mode = \"approve\"\n"},
      {"tables an older disconnect left", "[mcp_servers.kelvanto.env]\nKELVANTO_X = \"1\"\n", ""},
  };
  const std::string v = vault().string();
  for (const CodexCase& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(home() / ".codex" / "config.toml.kelvanto-bak");
    write_file(codex_file(), c.before);
    EXPECT_EQ(apply("connect", "codex")["action"], "create");
    expect_codex_runs_this_server(v, "after the connect");
    const std::string written = read_file(codex_file());
    EXPECT_TRUE(written.starts_with(c.before)) << written;
    write_file(codex_file(), written + c.connected);
    EXPECT_EQ(apply("connect", "codex")["action"], "noop");

    // The vault's old place in Kelvanto's entry: connect brings it here and keeps the rest.
    std::string moved = read_file(codex_file());
    const std::string args = "\"--vault\", \"" + toml_escape(v) + "\"";
    moved.replace(moved.find(args), args.size(), "\"--vault\", \"/old/vault\"");
    write_file(codex_file(), moved);
    EXPECT_EQ(apply("connect", "codex")["action"], "update");
    EXPECT_EQ(read_file(codex_file()), written + c.connected);
    expect_codex_runs_this_server(v, "after the update");
    if (!c.connected.empty()) {
      const ToolRun shown = tool("codex", {"mcp", "get", "kelvanto"});
      const bool kept = shown.out.find("default_tools_approval_mode: approve") != std::string::npos ||
                        codex_entry()["transport"]["env"].contains("KELVANTO_X");
      EXPECT_TRUE(kept) << shown.out;
    }

    EXPECT_EQ(apply("disconnect", "codex")["action"], "remove");
    expect_codex_starts("after the disconnect");
    EXPECT_TRUE(codex_entry().is_null());
    const std::string left = read_file(codex_file());
    if (c.name == "tables an older disconnect left") {
      EXPECT_EQ(left, "");
    } else {
      EXPECT_EQ(left, c.before);
    }
    EXPECT_EQ(apply("disconnect", "codex")["action"], "noop");
  }
}

// The one-time backup is renamed into place whole: killed while it is written, the program leaves
// no backup or a complete one, and the next connect makes it from the file as it was.
TEST_F(RealAgentToolsTest, CodexBackupIsWholeAfterAKillDuringTheCopy) {
  std::string original = "model = \"o3\"\n";
  while (original.size() < (32U << 20)) original += "# a long history of settings kept as comments\n";
  write_file(codex_file(), original);
  const fs::path backup = home() / ".codex" / "config.toml.kelvanto-bak";
  const fs::path backup_temp = home() / ".codex" / ".config.toml.kelvanto-bak.tmp";
  std::thread click([this] { (void)program->invoke("apply_agent_connect", tool_body("codex")); });
  bool seen = false;
  for (int i = 0; i < 20000 && !(seen = fs::exists(backup_temp)) && !fs::exists(backup); ++i)
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  ::kill(program->pid(), SIGKILL);
  click.join();
  (void)program->wait_for_exit();
  program.reset();
  RecordProperty("killed_while_copying", seen ? "yes" : "no");
  if (fs::exists(backup)) {
    EXPECT_TRUE(read_file(backup) == original) << "a partial backup";
  }

  start_program();
  EXPECT_EQ(apply("connect", "codex")["action"], "create");
  EXPECT_TRUE(read_file(backup) == original);
  EXPECT_FALSE(fs::exists(backup_temp));
  expect_codex_runs_this_server(vault().string(), "after the restart");
}

}  // namespace
}  // namespace kelvanto::app
