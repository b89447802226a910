// Agent connections through the running program: detection, the Codex file edit byte for byte,
// Claude Code and VS Code through stub command lines, snippets and install links, the switch, and
// a server started from what was written, whose activity the view then shows.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <map>
#include <sstream>

#include "../../../platform/tests/peak_memory.hpp"
#include "agent_connect_support.hpp"
#include "kelvanto_test_paths.hpp"

namespace kelvanto::app {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;
using platform::testing::peak_rss_kib;
using testing::FileStamp;
using testing::Program;
using testing::ProgramEnvironment;
using testing::read_file;
using testing::stamp_of;
using testing::stub_calls;
using testing::write_file;

// First line of the block that codex_block() expects. The dash is written as its three UTF-8
// bytes, and the comparisons are byte for byte, so a plain hyphen here would fail them.
constexpr std::string_view kMarker =
    "# kelvanto: managed by Kelvanto agent access \xE2\x80\x94 remove with Disconnect";

// Takes the keys in the order of the text, which ordered_json keeps and plain json would sort.
// Comparing the result with a list therefore checks the order of the keys as well as their names.
std::vector<std::string> keys_of(const ordered_json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

std::string tool_body(std::string_view id) {
  return json{{"toolId", id}}.dump();
}

// Gives a test its own home, vault, stub tools and running program under one temporary folder. The
// paths are derived from that folder, so a test can write a file or replace a stub while the
// program runs and the program finds it in the same place.
class AgentConnectBridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(home());
    fs::create_directories(vault());
    // The stubs go into the folder that comes first on PATH below, so they are found before a real
    // claude or code in the system folders.
    testing::write_stub_tools(bin());
    std::map<std::string, std::string> variables{{"XDG_DATA_HOME", (dir.path() / "data").string()},
                                                 {"KELVANTO_VAULT", vault().string()},
                                                 {"HOME", home().string()},
                                                 {"PATH", bin().string() + ":/usr/bin:/bin"}};
    // std::map::merge keeps a key that is already there, so a derived fixture can add variables
    // here but can't replace one of the four above. A different vault goes through vault()
    // instead. Both are called from SetUp, not from a constructor, so the overrides take effect.
    variables.merge(extra_variables());
    program = std::make_unique<Program>(ProgramEnvironment{variables, std::nullopt});
    ASSERT_TRUE(program->wait_for_bridge()) << program->error_output();
  }
  void TearDown() override {
    // TearDown also runs after a SetUp that broke off, possibly before the program was made.
    // Otherwise the program has to answer the quit command and then exit with 0, so a crash on the
    // way out fails the test that caused it.
    if (!program) return;
    EXPECT_EQ(program->invoke("quit_app"), json({{"ok", nullptr}}));
    EXPECT_EQ(program->wait_for_exit(), 0) << program->error_output();
  }

  virtual fs::path vault() const { return dir.path() / "vault"; }
  virtual std::map<std::string, std::string> extra_variables() const { return {}; }
  fs::path home() const { return dir.path() / "home"; }
  fs::path bin() const { return dir.path() / "bin"; }
  fs::path codex_file() const { return home() / ".codex" / "config.toml"; }
  fs::path backup_file() const { return home() / ".codex" / "config.toml.kelvanto-bak"; }
  fs::path settings_file() const { return dir.path() / "data" / "ing.kelvanto.app" / "settings.json"; }
  std::string server() const {
    return (fs::path(KELVANTO_BINARY).parent_path() / "kelvanto-mcp-server").string();
  }

  // The exact text of Kelvanto's entry, without a final newline: a plan's preview equals it as it
  // stands, while the tests add "\n" for the file. The paths go in unescaped, so it fits only a
  // vault whose name needs no escaping in a TOML string.
  std::string codex_block() const {
    return std::string(kMarker) + "\n[mcp_servers.kelvanto]\ncommand = \"" + server() +
           "\"\nargs = [\"--vault\", \"" + vault().string() + "\", \"--settings-path\", \"" +
           settings_file().string() + "\"]";
  }

  ordered_json call(const std::string& command, const std::string& body = "{}") const {
    return program->invoke_ordered(command, body);
  }
  // The plan of a preview, then the same plan applied; the two must agree but for "applied".
  ordered_json preview_then_apply(std::string_view op, std::string_view id) const {
    const ordered_json preview = call(fmt::format("preview_agent_{}", op), tool_body(id));
    const ordered_json applied = call(fmt::format("apply_agent_{}", op), tool_body(id));
    EXPECT_TRUE(preview.contains("ok")) << preview.dump();
    // An apply that failed goes back to the caller unchecked, so a test that expects success
    // should look for "ok" itself or read a field that proves it.
    if (!applied.contains("ok")) return applied;
    ordered_json expected = preview["ok"];
    // A blocked plan and a noop both leave "applied" false; an unblocked "create", "update" or
    // "remove" must report true. The other fields have to match the preview, which catches an
    // apply that decides differently from what the user was shown.
    const bool ran = !expected["blocked"].get<bool>() && expected["action"] != "noop";
    expected["applied"] = ran;
    EXPECT_EQ(applied["ok"], expected) << op << " " << id;
    return applied;
  }

  base::TempDir dir;
  std::unique_ptr<Program> program;
};

TEST_F(AgentConnectBridgeTest, DetectionListsDetectedToolsFirstWithTheirRecords) {
  const ordered_json reply = call("detect_agent_tools");
  ASSERT_TRUE(reply.contains("ok")) << reply.dump();
  ASSERT_EQ(reply["ok"].size(), 3U);
  EXPECT_EQ(keys_of(reply["ok"][0]),
            (std::vector<std::string>{"id", "name", "detected", "supports_disconnect", "mechanism"}));
  // claude and code are on the PATH, HOME has no .codex.
  EXPECT_EQ(reply["ok"][0], ordered_json::parse(R"({"id":"claude-code","name":"Claude Code","detected":true,
    "supports_disconnect":true,"mechanism":"Runs its command line to add Kelvanto."})"));
  // Detected tools come first, so vscode stands before codex here. In the VS Code test below it
  // loses its program and is expected in the last place.
  EXPECT_EQ(reply["ok"][1]["id"], "vscode");
  EXPECT_EQ(reply["ok"][1]["supports_disconnect"], false);
  EXPECT_EQ(reply["ok"][2], ordered_json::parse(R"({"id":"codex","name":"OpenAI Codex","detected":false,
    "supports_disconnect":true,"mechanism":"Adds a Kelvanto entry to its configuration file."})"));
  // Tool ids are matched with their case, so "Codex" is unknown although "codex" exists.
  EXPECT_EQ(call("preview_agent_connect", tool_body("Codex")),
            ordered_json({{"error", "unknown tool: Codex"}}));
}

TEST_F(AgentConnectBridgeTest, CodexConnectIntoNothingThenAgainThenDisconnect) {
  const ordered_json created = preview_then_apply("connect", "codex");
  ASSERT_TRUE(created.contains("ok")) << created.dump();
  EXPECT_EQ(keys_of(created["ok"]),
            (std::vector<std::string>{"tool_id", "tool_name", "op", "action", "target", "preview", "blocked",
                                      "message", "manual_instructions", "applied"}));
  EXPECT_EQ(created["ok"]["action"], "create");
  EXPECT_EQ(created["ok"]["target"], codex_file().string());
  EXPECT_EQ(created["ok"]["preview"], codex_block());
  EXPECT_EQ(created["ok"]["message"], "Add Kelvanto to " + codex_file().string() + ".");
  EXPECT_EQ(read_file(codex_file()), codex_block() + "\n");
  // There was no file before, so there is nothing to back up. The first backup of this test
  // appears at the disconnect further down.
  EXPECT_FALSE(fs::exists(backup_file()));

  // The stamp is compared as well as the plan, since a noop that rewrote the same bytes would pass
  // a check of the text alone.
  const FileStamp written = stamp_of(codex_file());
  const ordered_json again = preview_then_apply("connect", "codex");
  EXPECT_EQ(again["ok"]["action"], "noop");
  EXPECT_EQ(again["ok"]["message"], "Kelvanto is already connected in " + codex_file().string() + ".");
  EXPECT_EQ(stamp_of(codex_file()), written);

  // What was written parses elsewhere and really starts the server, whose audit the view shows.
  const json started = testing::start_configured_server("toml", codex_file().string());
  ASSERT_TRUE(started.is_object()) << "the configured server did not answer";
  EXPECT_EQ(started["argv"][0], server());
  ASSERT_EQ(started["replies"].size(), 2U) << started.dump();
  EXPECT_TRUE(started["replies"][0].contains("result")) << started.dump();
  EXPECT_EQ(started["replies"][1]["result"]["isError"], false) << started.dump();
  const ordered_json activity = call("get_agent_access_activity");
  ASSERT_TRUE(activity.contains("ok")) << activity.dump();
  // The configured server ran on this fixture's vault, so its records reach the program's view.
  // The newest comes first: the tool call at index 0, then the connection that preceded it.
  ASSERT_EQ(activity["ok"].size(), 2U) << activity.dump();
  EXPECT_EQ(activity["ok"][0]["kind"], "tool_call");
  EXPECT_EQ(activity["ok"][0]["tool"], "get_kelvanto_capabilities");
  EXPECT_EQ(activity["ok"][0]["ok"], true);
  EXPECT_EQ(activity["ok"][1]["kind"], "connected");
  EXPECT_EQ(activity["ok"][1]["client_name"], "local client");
  EXPECT_EQ(keys_of(activity["ok"][1]),
            (std::vector<std::string>{"at", "client_name", "kind", "tool", "request_summary", "ok",
                                      "error_class", "result_count"}));
  EXPECT_TRUE(activity["ok"][1]["at"].get<std::string>().ends_with("+00:00"));

  const ordered_json removed = preview_then_apply("disconnect", "codex");
  EXPECT_EQ(removed["ok"]["action"], "remove");
  // The entry was the whole content, so the file is left empty rather than deleted. The backup
  // holds what stood there just before the removal.
  EXPECT_EQ(read_file(codex_file()), "");
  EXPECT_EQ(read_file(backup_file()), codex_block() + "\n");
}

TEST_F(AgentConnectBridgeTest, CodexConnectThenDisconnectGivesACommentedFileBackAndKeepsItsMode) {
  // Text that a line-based edit could trip over: quotes inside multi-line strings, a backslash at
  // a line end, "#" comments after values, and non-ASCII bytes in a key, in strings and in a
  // comment. The non-ASCII is valid here, unlike the bare value among the refusals below.
  const std::string original =
      "# my settings\nmodel = \"o3\"  # fast\n\"caf\xC3\xA9\" = \"\"\"a \"\xC3\xA9\" \"\"\"  # "
      "\xC3\xA9\nnote = \"\"\"a \\\n  \xC3\xA9\"\"\"\n\n[other]\nx = 1\n";
  write_file(codex_file(), original);
  ::chmod(codex_file().c_str(), 0600);
  preview_then_apply("connect", "codex");
  // The original already ends in a newline, so the added one makes an empty line before the entry.
  // Disconnect has to take that separator away with the entry, or the file wouldn't come back byte
  // for byte.
  EXPECT_EQ(read_file(codex_file()), original + "\n" + codex_block() + "\n");
  EXPECT_EQ(stamp_of(codex_file()).mode, 0600U);
  EXPECT_EQ(read_file(backup_file()), original);
  EXPECT_EQ(stamp_of(backup_file()).mode, 0600U);
  preview_then_apply("disconnect", "codex");
  EXPECT_EQ(read_file(codex_file()), original);
  EXPECT_EQ(stamp_of(codex_file()).mode, 0600U);
  // The backup still holds the text from before the connect, not the connected text that the
  // disconnect replaced. An existing backup is thus kept, and the user's own file isn't lost to a
  // later edit.
  EXPECT_EQ(read_file(backup_file()), original);
}

// One configuration file that connect must refuse, with the answers to both operations. Connect is
// a blocked conflict in all the cases, so only its message is listed, while disconnect differs
// from case to case.
struct Refusal {
  std::string name;
  std::string text;
  std::string connect_message;    // blocked plan's message, with {} for the file
  std::string disconnect_action;  // "noop" or "conflict"
  std::string disconnect_message;
};

TEST_F(AgentConnectBridgeTest, CodexRefusalsLeaveTheFileAlone) {
  const std::string target = codex_file().string();
  // Disconnect looks for Kelvanto's own table, so the inline table and the plain value give it
  // nothing to remove, though both block a connect. A file that isn't valid TOML is a conflict
  // both ways, except the one that isn't UTF-8, where disconnect answers noop.
  const std::vector<Refusal> cases{
      {"foreign entry", "[mcp_servers.kelvanto]\ncommand = \"x\"\n",
       "{} already has a Kelvanto entry we didn't create.", "conflict",
       "Kelvanto's entry in {} was changed \xE2\x80\x94 removing by hand."},
      {"inline table", "[mcp_servers]\nkelvanto = { command = \"x\" }\n",
       "{} already has a Kelvanto entry we didn't create.", "noop",
       "Nothing to remove \xE2\x80\x94 {} has no Kelvanto entry."},
      {"plain value", "mcp_servers = \"x\"\n", "Couldn't safely update {}.", "noop",
       "Nothing to remove \xE2\x80\x94 {} has no Kelvanto entry."},
      {"invalid TOML", "model = = 3\n", "Couldn't read {} as valid configuration.", "conflict",
       "Couldn't read {} as valid configuration."},
      {"table header without a key", "[ =]\nx = 1\n", "Couldn't read {} as valid configuration.", "conflict",
       "Couldn't read {} as valid configuration."},
      {"non-ASCII outside a string", "model = \xC3\xA9\n", "Couldn't read {} as valid configuration.",
       "conflict", "Couldn't read {} as valid configuration."},
      {"not UTF-8", "model = \"\xFF\"\n", "Couldn't read {} as valid configuration.", "noop",
       "Nothing to remove \xE2\x80\x94 {} has no Kelvanto entry."},
  };
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one program and one path, so the file is replaced for each. The stamp is
    // taken after this write, and both operations must leave it unchanged.
    write_file(codex_file(), c.text);
    const FileStamp before = stamp_of(codex_file());
    const ordered_json connect = preview_then_apply("connect", "codex");
    EXPECT_EQ(connect["ok"]["action"], "conflict");
    EXPECT_EQ(connect["ok"]["blocked"], true);
    // The message is data of the case and not a literal, so fmt::runtime is needed to use it as a
    // format string.
    EXPECT_EQ(connect["ok"]["message"], fmt::format(fmt::runtime(c.connect_message), target));
    EXPECT_TRUE(connect["ok"]["manual_instructions"].is_string());
    const ordered_json disconnect = preview_then_apply("disconnect", "codex");
    EXPECT_EQ(disconnect["ok"]["action"], c.disconnect_action);
    EXPECT_EQ(disconnect["ok"]["message"], fmt::format(fmt::runtime(c.disconnect_message), target));
    EXPECT_EQ(read_file(codex_file()), c.text);
    EXPECT_EQ(stamp_of(codex_file()), before);
    // No backup may appear either: a refusal has to stop before the first write. As the cases
    // share a folder, a backup left by one would also show up in the next.
    EXPECT_FALSE(fs::exists(backup_file()));
  }
}

// The entry is read from the parse, so CR LF lines are Kelvanto's entry as much as LF ones.
TEST_F(AgentConnectBridgeTest, CodexCrLfEntryIsKnownAndRemoved) {
  // Turns the connected file into one with CR LF line ends, the empty separator line included.
  // After the removal just "a = 1\r\n" is left, so the separator is recognised in that form too.
  std::string crlf;
  for (const char c : "a = 1\n\n" + codex_block() + "\n")
    crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  write_file(codex_file(), crlf);
  EXPECT_EQ(preview_then_apply("connect", "codex")["ok"]["action"], "noop");
  EXPECT_EQ(preview_then_apply("disconnect", "codex")["ok"]["action"], "remove");
  EXPECT_EQ(read_file(codex_file()), "a = 1\r\n");
}

TEST_F(AgentConnectBridgeTest, CodexRewriteNeverWritesThroughALink) {
  // A link planted at the temporary name is refused, and what it points at stays as it was.
  const fs::path victim = dir.path() / "victim";
  write_file(victim, "keep\n");
  // Nothing has made .codex yet, and the link has to be in place before the program opens its
  // temporary file there.
  fs::create_directories(codex_file().parent_path());
  fs::create_symlink(victim, codex_file().parent_path() / ".config.toml.kelvanto.tmp");
  const ordered_json refused = call("apply_agent_connect", tool_body("codex"));
  ASSERT_TRUE(refused.contains("error")) << refused.dump();
  EXPECT_TRUE(refused["error"].get<std::string>().starts_with("open temp failed: ")) << refused.dump();
  EXPECT_EQ(read_file(victim), "keep\n");
  EXPECT_FALSE(fs::exists(codex_file()));
  // The rewrite below uses the same temporary name, so the planted link has to go or this apply
  // would be refused as well.
  fs::remove(codex_file().parent_path() / ".config.toml.kelvanto.tmp");

  // A linked config.toml becomes a regular file; its target keeps its bytes.
  const fs::path real = dir.path() / "real.toml";
  write_file(real, "a = 1\n");
  fs::create_symlink(real, codex_file());
  preview_then_apply("connect", "codex");
  EXPECT_FALSE(fs::is_symlink(codex_file()));
  EXPECT_EQ(read_file(codex_file()), "a = 1\n\n" + codex_block() + "\n");
  EXPECT_EQ(read_file(real), "a = 1\n");
  // The backup holds the bytes read through the link, so the user's settings are in three places
  // afterwards: the backup, the untouched target and the new regular file.
  EXPECT_EQ(read_file(backup_file()), "a = 1\n");
}

TEST_F(AgentConnectBridgeTest, ClaudeCodeCreateNoopUpdateRemoveAndFailures) {
  // The full argument list of a connect. The "--" at index 5 ends the options of claude itself;
  // what follows is the server's command with its own options, which would otherwise be read as
  // claude's.
  const std::vector<std::string> add{"mcp",
                                     "add",
                                     "--scope",
                                     "user",
                                     "kelvanto",
                                     "--",
                                     server(),
                                     "--vault",
                                     vault().string(),
                                     "--settings-path",
                                     settings_file().string()};
  const std::vector<std::string> remove{"mcp", "remove", "--scope", "user", "kelvanto"};
  const ordered_json created = preview_then_apply("connect", "claude-code");
  EXPECT_EQ(created["ok"]["action"], "create");
  EXPECT_EQ(created["ok"]["target"], "Claude Code command line");
  EXPECT_EQ(created["ok"]["preview"], "claude " + fmt::format("{}", fmt::join(add, " ")));
  auto calls = stub_calls(bin(), "claude");
  // Even a preview runs the tool once, to ask what is registered, so the count covers both plans.
  // The add must come last, after the second question.
  ASSERT_EQ(calls.size(), 3U);  // get (preview), get (apply), add
  EXPECT_EQ(calls[0], (std::vector<std::string>{"mcp", "get", "kelvanto"}));
  EXPECT_EQ(calls[2], add);
  // Asked from a fresh folder, removed afterwards, where no folder-bound entry applies.
  const fs::path asked_in = testing::trim_line(read_file(bin() / "claude.cwd"));
  EXPECT_NE(asked_in, fs::current_path());
  EXPECT_FALSE(fs::exists(asked_in)) << asked_in;

  // The arguments after "--" start the server.
  write_file(dir.path() / "claude-argv",
             fmt::format("{}", fmt::join(std::vector(add.begin() + 6, add.end()), std::string(1, '\0'))));
  // The file holds the arguments from index 6 on, joined by NUL bytes, so a path with spaces would
  // stay one argument. Starting them proves that the registered command works, not just that it
  // has the expected text.
  const json started = testing::start_configured_server("argv", (dir.path() / "claude-argv").string());
  ASSERT_TRUE(started.is_object());
  EXPECT_TRUE(started["replies"][0].contains("result")) << started.dump();

  EXPECT_EQ(preview_then_apply("connect", "claude-code")["ok"]["message"],
            "Kelvanto is already connected in Claude Code.");
  // An entry for another vault is replaced by this one.
  write_file(bin() / "claude.has", "  Command: " + server() +
                                       "\n  Args: --vault /old/vault --settings-path " +
                                       settings_file().string() + "\n");
  // The command and the settings path match and the vault differs, which is enough for an update.
  // It takes two runs, remove and then add, shown in the preview joined by "&&".
  const ordered_json updated = preview_then_apply("connect", "claude-code");
  EXPECT_EQ(updated["ok"]["action"], "update");
  EXPECT_EQ(updated["ok"]["message"], "Update Kelvanto's entry in Claude Code.");
  EXPECT_EQ(updated["ok"]["preview"], "claude " + fmt::format("{}", fmt::join(remove, " ")) + " && claude " +
                                          fmt::format("{}", fmt::join(add, " ")));
  calls = stub_calls(bin(), "claude");
  // The stub's record holds the calls of the whole test, questions included, so only its last two
  // are compared. The order matters: an add followed by a remove would leave no entry.
  EXPECT_EQ(std::vector(calls.end() - 2, calls.end()), (std::vector<std::vector<std::string>>{remove, add}));
  EXPECT_EQ(preview_then_apply("connect", "claude-code")["ok"]["action"], "noop");

  const ordered_json removed = preview_then_apply("disconnect", "claude-code");
  EXPECT_EQ(removed["ok"]["action"], "remove");
  EXPECT_EQ(removed["ok"]["preview"], "claude mcp remove --scope user kelvanto");
  EXPECT_EQ(stub_calls(bin(), "claude").back(), remove);

  // What the tool printed is trimmed before it is shown: "boom\n" becomes ": boom" at the end of
  // the message. Output of blanks alone, as in the next case, leaves out the colon too.
  write_file(bin() / "claude.fail", "boom\n");
  EXPECT_EQ(call("apply_agent_connect", tool_body("claude-code")),
            ordered_json({{"error", "claude exited with an error: boom"}}));
  write_file(bin() / "claude.fail", " \n\t");
  EXPECT_EQ(call("apply_agent_connect", tool_body("claude-code")),
            ordered_json({{"error", "claude exited with an error"}}));
  // Without the program a connect is an error that names the cause, since the user asked for
  // something that can't be done. A disconnect is just a noop, with no entry to be found.
  fs::remove(bin() / "claude");
  const ordered_json missing = call("apply_agent_connect", tool_body("claude-code"));
  EXPECT_TRUE(missing.value("error", "").starts_with("couldn't run claude: No such file or directory"))
      << missing.dump();
  EXPECT_EQ(call("preview_agent_disconnect", tool_body("claude-code"))["ok"]["action"], "noop");
}

TEST_F(AgentConnectBridgeTest, VsCodeAddsThroughItsCommandLineAndIsRemovedByHand) {
  const ordered_json created = preview_then_apply("connect", "vscode");
  EXPECT_EQ(created["ok"]["target"], "VS Code command line");
  const auto calls = stub_calls(bin(), "code");
  // A single call for a preview and an apply means the preview ran nothing. For VS Code the plan
  // doesn't ask for an existing entry first, as it does for Claude Code.
  ASSERT_EQ(calls.size(), 1U);
  ASSERT_EQ(calls[0].size(), 2U);
  EXPECT_EQ(calls[0][0], "--add-mcp");
  // The JSON goes to the program as one bare argument; the single quotes belong to the preview,
  // where they make the line fit for pasting into a shell.
  EXPECT_EQ(created["ok"]["preview"], "code --add-mcp '" + calls[0][1] + "'");
  EXPECT_EQ(keys_of(ordered_json::parse(calls[0][1])),
            (std::vector<std::string>{"args", "command", "name", "type"}));
  EXPECT_EQ(ordered_json::parse(calls[0][1])["type"], "stdio");
  const json started = testing::start_configured_server("json", calls[0][1]);
  ASSERT_TRUE(started.is_object());
  EXPECT_TRUE(started["replies"][0].contains("result")) << started.dump();

  const std::string mcp_json = (home() / ".config/Code/User/mcp.json").string();
  const ordered_json removed = preview_then_apply("disconnect", "vscode");
  // A removal by hand is reported as a blocked conflict with an empty preview, so
  // preview_then_apply expects "applied" to stay false.
  EXPECT_EQ(removed["ok"]["action"], "conflict");
  EXPECT_EQ(removed["ok"]["target"], mcp_json);
  EXPECT_EQ(removed["ok"]["preview"], "");
  EXPECT_EQ(removed["ok"]["blocked"], true);
  EXPECT_EQ(removed["ok"]["message"], "Remove Kelvanto from VS Code by hand.");
  EXPECT_EQ(
      removed["ok"]["manual_instructions"],
      "VS Code has no command to remove a server, so Kelvanto won't edit its settings file. In VS Code, open "
      "the "
      "Command Palette and run \"MCP: Open User Configuration\", then delete the \"kelvanto\" entry under "
      "\"servers\" and save. (That file is at " +
          mcp_json + ".)");

  // Without its program VS Code is not installed, whatever folders it left.
  fs::create_directories(home() / ".config/Code/User");
  fs::remove(bin() / "code");
  const ordered_json detected = call("detect_agent_tools");
  ASSERT_TRUE(detected.contains("ok")) << detected.dump();
  EXPECT_EQ(detected["ok"][2]["id"], "vscode");
  EXPECT_EQ(detected["ok"][2]["detected"], false);
}

TEST_F(AgentConnectBridgeTest, TheSwitchAnswersTheWholeRecordAndSavesIt) {
  // The second round flips the value saved by the first, so at least one round is a real change
  // whatever the setting was at the start.
  for (const bool enabled : {false, true}) {
    const ordered_json reply = call("set_agent_access_enabled", json{{"enabled", enabled}}.dump());
    ASSERT_TRUE(reply.contains("ok")) << reply.dump();
    EXPECT_EQ(reply["ok"]["agent_access"]["enabled"], enabled);
    const ordered_json saved = ordered_json::parse(read_file(settings_file()));
    // The reply carries the whole settings record, with the same keys in the same order as the
    // saved file, so a view can replace its copy with it.
    EXPECT_EQ(keys_of(reply["ok"]), keys_of(saved));
    EXPECT_EQ(saved["agent_access"]["enabled"], enabled);
  }
}

TEST_F(AgentConnectBridgeTest, AFailedSaveOfTheSwitchAnswersAnErrorAndKeepsTheOldValue) {
  if (::geteuid() != 0) GTEST_SKIP() << "a folder in the temporary file's place stops only root";
  // Saves false first, so that the refused true can be told apart from the old value, both in the
  // file and in the program's answer.
  ASSERT_TRUE(call("set_agent_access_enabled", R"({"enabled": false})").contains("ok"));
  const std::string before = read_file(settings_file());
  // Settings are written to this name first. A folder in its place makes that write fail before
  // settings.json itself is touched.
  fs::create_directories(settings_file().parent_path() / "settings.json.tmp");
  const ordered_json failed = call("set_agent_access_enabled", R"({"enabled": true})");
  EXPECT_TRUE(failed.value("error", "").starts_with("settings write failed: ")) << failed.dump();
  // The value in memory has to stay as well: if it were changed before the save, the program would
  // go on with a setting that is gone after a restart.
  EXPECT_EQ(call("get_settings")["ok"]["agent_access"]["enabled"], false);
  EXPECT_EQ(read_file(settings_file()), before);
}

// A process of that group that is not a zombie (an orphan's reaper may be slow to collect it).
bool group_running(pid_t group) {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    // Other entries of /proc, such as "self" or "meminfo", aren't processes.
    if (!std::ranges::all_of(name, [](char c) { return c >= '0' && c <= '9'; })) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto paren = text.rfind(')');
    // A process may end between the listing and the read. Its text is then empty, has no
    // parenthesis and is passed over.
    if (paren == std::string::npos) continue;
    // The name in parentheses may itself hold spaces and parentheses, so the fields are counted
    // from the last ")". From "412 (a) b) S 1 400" the stream gets "S 1 400": state S, parent 1,
    // group 400.
    std::istringstream fields(text.substr(paren + 2));
    char state = 0;
    pid_t parent = 0, pgrp = 0;
    fields >> state >> parent >> pgrp;
    if (pgrp == group && state != 'Z') return true;
  }
  return false;
}

// Sets a time-out of 6 s, long enough for the test to see eight hung runs side by side and short
// enough to wait for them.
class AgentToolRunsBridgeTest : public AgentConnectBridgeTest {
 protected:
  std::map<std::string, std::string> extra_variables() const override {
    return {{"KELVANTO_TEST_AGENT_TOOL_TIMEOUT_MS", "6000"}};
  }
};

// Eight clicks on a hung tool (more than the runtime has workers) hold no thread that answers
// other commands; each run is stopped at its time-out with what it started, and a tool that
// floods both streams costs a bounded part of them.
TEST_F(AgentToolRunsBridgeTest, HungAndFloodingToolsNeverHoldOtherCommands) {
  write_file(bin() / "claude.hang", "");
  std::vector<std::future<ordered_json>> clicks;
  for (int i = 0; i < 8; ++i) {
    // A click blocks until its answer comes, so it needs a thread of its own; without
    // std::launch::async it could be put off until get(). Even clicks preview a connect and odd
    // ones apply a disconnect, and both have to run the tool.
    clicks.push_back(std::async(std::launch::async, [this, i] {
      return call(i % 2 == 0 ? "preview_agent_connect" : "apply_agent_disconnect", tool_body("claude-code"));
    }));
  }
  // Waits up to 10 s for eight recorded starts. Asking earlier would prove little, as the other
  // commands might be answered before the tools were hanging.
  for (int i = 0; i < 1000 && stub_calls(bin(), "claude").size() < 8; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(stub_calls(bin(), "claude").size(), 8U);
  EXPECT_TRUE(program->invoke("list_notes").contains("ok"));
  EXPECT_TRUE(program->invoke("get_settings").contains("ok"));
  // Both answered while every hung run was still waiting for its time-out.
  for (auto& click : clicks) EXPECT_EQ(click.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  for (auto& click : clicks)
    EXPECT_EQ(click.get(), ordered_json({{"error", "claude didn't finish within 6 s and was stopped"}}));
  // Each stand-in went with what it started (its process group is its pid).
  std::istringstream pids(read_file(bin() / "claude.pids"));
  for (pid_t pid = 0; pids >> pid;) EXPECT_FALSE(group_running(pid)) << pid;

  fs::remove(bin() / "claude.hang");
  write_file(bin() / "claude.flood", "");
  // The peak is a high-water mark that doesn't fall again, so it also shows a large buffer that
  // was freed before the answer. It is read after the hung runs, which keeps their memory out of
  // the growth.
  const long before = peak_rss_kib(program->pid());
  const ordered_json flooded = call("apply_agent_connect", tool_body("claude-code"));
  const std::string error = flooded.value("error", "");
  EXPECT_TRUE(error.starts_with("claude exited with an error: y\ny\n")) << error.substr(0, 100);
  // The output in the message is limited to 64 KiB; the extra 100 bytes leave room for the words
  // before it.
  EXPECT_LE(error.size(), 64U * 1024U + 100U);
  const long growth = peak_rss_kib(program->pid()) - before;
  RecordProperty("peak_rss_growth_kib", std::to_string(growth));
  // 48 MB printed in all; keeping it would grow the program by more than that.
  EXPECT_LT(growth, 16 * 1024) << "the program kept what the tool printed";
}

// A vault folder whose name needs every kind of escaping.
class AgentSnippetsBridgeTest : public AgentConnectBridgeTest {
 protected:
  // The quotes, the backslash and the blanks test the escaping for bash, TOML and JSON, and the
  // two-byte letter tests the links. The touch commands leave a file behind if a shell runs them,
  // which pasted_into_bash looks for.
  fs::path vault() const override {
    return dir.path() / "my va\"ult \xC3\xA7 \\x $(touch pwned) `touch pwned2` it's";
  }

  // The words bash makes of a pasted line, which must run nothing on the way.
  std::vector<std::string> pasted_into_bash(const std::string& line) const {
    // The word "bash" after the script becomes $0, so the folder is $1 and the pasted line $2. The
    // cd comes first, so that a touch that did run would leave its file where the check below
    // looks. eval reads the line as if it were typed, and printf ends each resulting word with a
    // NUL.
    const std::string out =
        testing::run_output({"/bin/bash", "-c", "cd \"$1\" && eval \"set -- $2\" && printf '%s\\0' \"$@\"",
                             "bash", dir.path().string(), line});
    std::vector<std::string> words;
    // Splits at the NULs, so blanks and newlines stay inside a word. "a\0b c\0" gives "a" from 0
    // to 1 and "b c" from 2 to 5; at 6 no NUL is left and the loop ends.
    for (std::size_t start = 0, nul; (nul = out.find('\0', start)) != std::string::npos; start = nul + 1)
      words.push_back(out.substr(start, nul - start));
    EXPECT_FALSE(fs::exists(dir.path() / "pwned") || fs::exists(dir.path() / "pwned2")) << line;
    return words;
  }
};

TEST_F(AgentSnippetsBridgeTest, SnippetsAndLinksCarryOddPathsAndStartTheServer) {
  const ordered_json reply = call("get_agent_access_client_config");
  ASSERT_TRUE(reply.contains("ok")) << reply.dump();
  const ordered_json& c = reply["ok"];
  EXPECT_EQ(keys_of(c), (std::vector<std::string>{"vault_path", "settings_path", "command",
                                                  "claude_code_command", "codex_toml", "vscode_deep_link",
                                                  "vscode_manual_json", "cursor_deep_link",
                                                  "cursor_manual_json", "json_config", "command_line"}));
  const std::string v = vault().string();
  const std::string s = settings_file().string();
  EXPECT_EQ(c["vault_path"], v);
  EXPECT_EQ(c["command"], server());
  // The exact words that the snippets must come down to, whatever quoting they use. The odd vault
  // has to stay one word, unchanged.
  const std::vector<std::string> argv{server(), "--vault", v, "--settings-path", s};
  EXPECT_EQ(pasted_into_bash(c["command_line"]), argv);
  std::vector<std::string> claude{"claude", "mcp", "add", "--scope", "user", "kelvanto", "--"};
  claude.insert(claude.end(), argv.begin(), argv.end());
  EXPECT_EQ(pasted_into_bash(c["claude_code_command"]), claude);
  EXPECT_EQ(c["json_config"], c["cursor_manual_json"]);
  // A blank must be written as %20 and the letter as its two UTF-8 bytes, %C3%A7.
  EXPECT_NE(c["vscode_deep_link"].get<std::string>().find("%20"), std::string::npos);
  EXPECT_NE(c["vscode_deep_link"].get<std::string>().find("%C3%A7"), std::string::npos);

  // Each text read back by another parser names the same server and paths, and the objects start it.
  const std::string decoded = testing::python(R"(
import base64, json, sys, tomllib, urllib.parse
c = json.loads(sys.argv[1])
toml = tomllib.loads(c["codex_toml"])["mcp_servers"]["kelvanto"]
vs = urllib.parse.unquote(c["vscode_deep_link"].removeprefix("vscode:mcp/install?"))
cursor = base64.b64decode(c["cursor_deep_link"].split("config=", 1)[1]).decode()
print(json.dumps({"toml": [toml["command"], *toml["args"]], "vs": vs, "cursor": cursor,
  "servers": json.loads(c["vscode_manual_json"])["servers"]["kelvanto"],
  "mcp": json.loads(c["json_config"])["mcpServers"]["kelvanto"],
  "cursor_prefix": c["cursor_deep_link"].split("config=", 1)[0]}))
)",
                                              {c.dump()});
  // Parsing without exceptions gives a non-object for bad text, so a failed script ends in the
  // assertion below, which prints its output.
  const json d = json::parse(decoded, nullptr, false);
  ASSERT_TRUE(d.is_object()) << decoded;
  const json server_object{{"args", {"--vault", v, "--settings-path", s}}, {"command", server()}};
  EXPECT_EQ(d["toml"], json({server(), "--vault", v, "--settings-path", s}));
  json vscode_object = server_object;
  vscode_object["type"] = "stdio";
  EXPECT_EQ(d["servers"], vscode_object);
  EXPECT_EQ(d["mcp"], server_object);
  // Compared as text, not as a value: plain json sorts its keys, so the link must hold compact
  // JSON with "args" before "command".
  EXPECT_EQ(d["cursor"], ordered_json::parse(server_object.dump()).dump());
  EXPECT_EQ(keys_of(ordered_json::parse(d["vs"].get<std::string>())),
            (std::vector<std::string>{"args", "command", "name", "type"}));
  EXPECT_EQ(d["cursor_prefix"], "cursor://anysphere.cursor-deeplink/mcp/install?name=kelvanto&");
  const json started = testing::start_configured_server("json", d["cursor"].get<std::string>());
  ASSERT_TRUE(started.is_object());
  EXPECT_TRUE(started["replies"][0].contains("result")) << started.dump();

  EXPECT_EQ(call("open_agent_access_deep_link", R"({"target": "vscode"})"), ordered_json({{"ok", nullptr}}));
  // The answer may come before the opener has recorded its call, so the test polls for up to 10 s.
  // The link must then arrive once, as a single argument and unaltered.
  for (int i = 0; i < 500 && stub_calls(bin(), "xdg-open").empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(stub_calls(bin(), "xdg-open"),
            std::vector<std::vector<std::string>>{{c["vscode_deep_link"].get<std::string>()}});
  EXPECT_EQ(call("open_agent_access_deep_link", R"({"target": "VSCode"})"),
            ordered_json({{"error", "unknown deep-link target: VSCode"}}));
}

}  // namespace
}  // namespace kelvanto::app
