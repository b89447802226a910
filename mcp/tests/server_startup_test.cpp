// Command line, probe, settings and exit statuses of the real server.

#include <gtest/gtest.h>

#include "server_process.hpp"
#include "test_support.hpp"

namespace kelvanto::mcp::testing {
namespace {

// Compared byte for byte on standard error after a command line error, and as the start of the
// help text on standard output.
const std::string kUsage =
    "usage: kelvanto-mcp-server --vault <path> [--data-dir <path>] [--settings-path <path>] "
    "[--recover-audit]\n";

// Arguments and the expected message, without the program name before it and the usage text after
// it.
struct CliCase {
  std::vector<std::string> args;
  std::string message;
};

TEST(ServerCommandLine, ErrorsPrintMessageAndUsageAndExitTwo) {
  // Option names are case-sensitive and take their value from the next argument, so
  // "--vault=/tmp/v" is unknown as a whole. "Needs a path" means the option came last; "is
  // required" means that parsing reached the end without a vault.
  const std::vector<CliCase> cases = {
      {{}, "--vault <path> is required"},
      {{"--vault"}, "--vault needs a path"},
      {{"--vault", "/tmp/v", "--data-dir"}, "--data-dir needs a path"},
      {{"--vault", "/tmp/v", "--settings-path"}, "--settings-path needs a path"},
      {{"--vault", "/tmp/v", "stray"}, "unknown argument \"stray\""},
      {{"--Vault", "/tmp/v"}, "unknown argument \"--Vault\""},
      {{"--vault=/tmp/v"}, "unknown argument \"--vault=/tmp/v\""},
      {{"--recover-audit"}, "--vault <path> is required"},
      // The first error ends parsing.
      {{"--bogus", "--vault"}, "unknown argument \"--bogus\""},
      // A value is taken whatever it looks like, so this lacks a real --vault only at the end.
      {{"--data-dir", "--vault"}, "--vault <path> is required"},
  };
  for (const auto& c : cases) {
    RunResult result = run_server(c.args, "");
    EXPECT_EQ(result.status, 2) << c.message;
    // Equality, not a search, so any further output on standard error fails the case.
    EXPECT_EQ(result.err, "kelvanto-mcp-server: " + c.message + "\n" + kUsage);
    EXPECT_EQ(result.out, "");
  }
}

// Help where an option may stand, whatever else is given; as a value it is a folder's name.
TEST(ServerCommandLine, HelpPrintsEachOptionAndExitsZero) {
  // The last entry puts an unknown option after the help option: it must not turn the help into an
  // error.
  const std::vector<std::vector<std::string>> asked{
      {"--help"}, {"-h"}, {"--vault", "/tmp/v", "--help"}, {"--help", "--bogus"}};
  for (const auto& args : asked) {
    RunResult result = run_server(args, "");
    EXPECT_EQ(result.status, 0) << args.back();
    EXPECT_TRUE(result.out.starts_with(kUsage)) << result.out;
    // The line feed and two spaces tie each match to the option's own line in the list. Without
    // them "--vault <path>" would already be found in the usage line.
    for (const char* option : {"\n  --vault <path>", "\n  --data-dir <path>", "\n  --settings-path <path>",
                               "\n  --recover-audit", "\n  -h, --help"})
      EXPECT_NE(result.out.find(option), std::string::npos) << option;
    EXPECT_EQ(result.err, "");
  }
  // "--data-dir" consumes "--help" as its value, so no help is asked for and the missing vault is
  // what remains to report.
  RunResult result = run_server({"--data-dir", "--help"}, "");
  EXPECT_EQ(result.status, 2);
  EXPECT_EQ(result.err, "kelvanto-mcp-server: --vault <path> is required\n" + kUsage);
}

TEST(ServerCommandLine, HardeningProbeRunsBeforeParsingAndWaitsForEndOfInput) {
  // The misspelt option would otherwise end in status 2, so status 0 shows that the probe is
  // looked for first. The input is not handled as requests either: "some bytes" would have brought
  // a parse error on standard output.
  RunResult result = run_server({"--misspelt", "--verify-hardening"}, "some bytes\nmore\n");
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err,
            "kelvanto-mcp-server: hardening probe active; process mitigations applied, awaiting stdin EOF\n");
  EXPECT_EQ(result.out, "");
}

TEST(ServerCommandLine, VaultThatCannotBeOpenedExitsOne) {
  TempDir temp;
  // A regular file stands where the vault folder should be, so the path exists but cannot serve as
  // a vault.
  write_file(temp / "a-file", "not a folder");
  std::string vault = (temp / "a-file").string();
  RunResult result = run_server({"--vault", vault}, "");
  EXPECT_EQ(result.status, 1);
  // Only the start is compared; the reason after the last colon is left open.
  EXPECT_TRUE(result.err.starts_with("kelvanto-mcp-server: failed to open vault at " + vault + ": "))
      << result.err;
  EXPECT_EQ(result.out, "");
}

TEST(ServerCommandLine, LaterValueWinsAndValueMayLookLikeAnOption) {
  TempDir temp;
  // "--vault --recover-audit" names a folder called "--recover-audit"; the second --vault wins.
  RunResult result = run_server({"--vault", "--recover-audit", "--vault", (temp / "v").string()},
                                R"({"id":1,"method":"ping"})"
                                "\n");
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{}}\n");
  // The audit file shows which folder was opened as the vault.
  EXPECT_TRUE(std::filesystem::exists(temp / "v" / ".kelvanto" / "agent-access-audit.jsonl"));
  // A relative path is looked up in the current folder, which the child shares with the test. A
  // folder made from the first, overridden value would appear there.
  EXPECT_FALSE(std::filesystem::exists("--recover-audit"));
}

TEST(ServerCommandLine, IndexStaysInTheVaultUnlessADataFolderIsGiven) {
  TempDir temp;
  // Both runs get one ping and must end with status 0 before their files are checked.
  std::string ping = R"({"id":1,"method":"ping"})"
                     "\n";
  ASSERT_EQ(run_server({"--vault", (temp / "a").string()}, ping).status, 0);
  EXPECT_TRUE(std::filesystem::exists(temp / "a" / ".kelvanto" / "index.sqlite"));

  ASSERT_EQ(
      run_server({"--vault", (temp / "b").string(), "--data-dir", (temp / "data").string()}, ping).status, 0);
  // With a data folder the index moves out of the vault, while the audit file checked below stays
  // in it.
  EXPECT_FALSE(std::filesystem::exists(temp / "b" / ".kelvanto" / "index.sqlite"));
  EXPECT_TRUE(std::filesystem::exists(temp / "data" / "index"));
  EXPECT_TRUE(std::filesystem::exists(temp / "b" / ".kelvanto" / "agent-access-audit.jsonl"));
}

TEST(ServerCommandLine, StartUpRescansTheVaultIntoItsIndex) {
  TempDir temp;
  auto vault = copy_fixture_vault("basic-vault", temp.path());
  // No request is sent, so whatever the index holds afterwards was put there by start-up alone.
  ASSERT_EQ(run_server({"--vault", vault.string()}, "").status, 0);
  // `sql_column` returns an empty list when the query cannot be prepared, so a missing table fails
  // this comparison as well.
  EXPECT_EQ(sql_column(vault / ".kelvanto" / "index.sqlite", "SELECT title FROM notes"),
            std::vector<std::string>{"Budget review"});
  EXPECT_TRUE(std::filesystem::exists(vault / ".kelvanto" / "manifest.json"));
}

// One settings file and what the server must make of it, both in its ready line and in its
// warnings.
struct SettingsCase {
  std::string name;
  std::optional<std::string> file;  // nullopt: no such file
  std::string mode;                 // as the ready line names it
  std::string warning;              // "" for none
};

TEST(ServerSettings, AgentAccessIsReadLenientlyAndFallsBackToOff) {
  // Two kinds of failure are kept apart. Valid JSON with an unusable record switches access off
  // without a warning, while text that does not parse or a missing file also brings one. A bad
  // value voids the whole record: mode "admin" gives "disabled" although "enabled" is true, not
  // the "read_only" that applies when the mode is left out.
  const std::vector<SettingsCase> cases = {
      {"enabled only", R"({"agent_access":{"enabled":true}})", "read_only", ""},
      {"read write", R"({"agent_access":{"enabled":true,"mode":"read_write"}})", "read_write", ""},
      {"other keys ignored",
       R"({"theme":"dark","agent_access":{"enabled":true,"mode":"read_write","extra":[1,2],"transport":"stdio"}})",
       "read_write", ""},
      {"not enabled", R"({"agent_access":{"mode":"read_write"}})", "disabled", ""},
      {"other transport", R"({"agent_access":{"enabled":true,"transport":"http"}})", "disabled", ""},
      {"bad mode", R"({"agent_access":{"enabled":true,"mode":"admin"}})", "disabled", ""},
      {"enabled as text", R"({"agent_access":{"enabled":"true"}})", "disabled", ""},
      {"enabled null", R"({"agent_access":{"enabled":null}})", "disabled", ""},
      {"record is a string", R"({"agent_access":"on"})", "disabled", ""},
      {"record is null", R"({"agent_access":null})", "disabled", ""},
      {"field twice", R"({"agent_access":{"enabled":true,"enabled":true}})", "disabled", ""},
      {"no record", R"({"theme":"dark"})", "disabled", ""},
      {"not an object", R"([1,2])", "disabled", ""},
      {"trailing text", R"({} more)", "disabled", "is not valid JSON; agent access stays off"},
      {"empty file", "", "disabled", "is not valid JSON; agent access stays off"},
      {"missing file", std::nullopt, "disabled", "not readable; agent access stays off"},
  };
  for (const auto& c : cases) {
    // A fresh folder for each case, so that no settings file of an earlier case is found where the
    // file should be missing.
    TempDir temp;
    std::string settings = (temp / "settings.json").string();
    // An empty string still writes a file of zero bytes, which is invalid JSON; only nullopt
    // leaves the file out. The two lead to different warnings.
    if (c.file) write_file(settings, *c.file);
    std::string vault = (temp / "vault").string();
    // The info level is needed to see the ready line, which the default level leaves out.
    RunResult result =
        run_server({"--vault", vault, "--settings-path", settings}, "", {{"KELVANTO_LOG", "info"}});
    EXPECT_EQ(result.status, 0) << c.name;
    // "enabled" follows from the mode: "read_write" expects "enabled=true mode=read_write",
    // "disabled" expects "enabled=false mode=disabled".
    std::string ready = "kelvanto-mcp-server ready: vault=" + vault +
                        " enabled=" + (c.mode == "disabled" ? "false" : "true") + " mode=" + c.mode;
    EXPECT_NE(result.err.find(ready), std::string::npos) << c.name << "\n" << result.err;
    if (c.warning.empty()) {
      // Searches the whole log for the level's name, so a warning about anything else fails the
      // case too.
      EXPECT_EQ(result.err.find("WARN"), std::string::npos) << c.name << "\n" << result.err;
    } else {
      EXPECT_NE(result.err.find("settings file " + settings + " " + c.warning), std::string::npos)
          << c.name << "\n"
          << result.err;
    }
  }
}

TEST(ServerSettings, WithoutSettingsPathAccessIsOffAndLogsAreSilentByDefault) {
  TempDir temp;
  // The named file does not exist, which the table above shows to cause a warning once the level
  // is low enough.
  RunResult quiet =
      run_server({"--vault", (temp / "v").string(), "--settings-path", (temp / "nope").string()}, "");
  EXPECT_EQ(quiet.status, 0);
  EXPECT_EQ(quiet.err, "");  // the warning is below the default error level

  RunResult info = run_server({"--vault", (temp / "v").string()}, "", {{"KELVANTO_LOG", "info"}});
  EXPECT_NE(info.err.find("enabled=false mode=disabled"), std::string::npos) << info.err;
  // Without the option there is no file to complain about, even at a level that would show the
  // warning.
  EXPECT_EQ(info.err.find("settings file"), std::string::npos);
}

TEST(ServerSettings, ClosedStandardStreamsAreTolerated) {
  TempDir temp;
  ServerProcess server({"--vault", (temp / "v").string()});
  // `finish` closes the input again; that has no effect, because `close_input` leaves `in_` at -1.
  server.close_input();
  RunResult result = server.finish();
  EXPECT_EQ(result.status, 0);
}

}  // namespace
}  // namespace kelvanto::mcp::testing
