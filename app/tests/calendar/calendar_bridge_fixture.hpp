/*
 * Runs the real program on a temporary directory and sends it commands over its bridge. A test
 * writes its files first, then calls start(), which adds defaults to the caller's environment and
 * waits for the bridge. Commands then go through call() or ok(), and TearDown() asks the program
 * to quit and checks its exit code.
 */
#pragma once

// The real program on a small vault, its calendar store the fake of KELVANTO_TEST_CALENDAR_STORE
// (or, under calendar/tests/run-with-eds.sh, the private evolution-data-server).

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "../program_harness.hpp"

namespace kelvanto::app::testing {

namespace fs = std::filesystem;

// `extra` lands inside the front matter, so it must be whole lines, each ending in a line break.
inline std::string calendar_note(const std::string& id, const std::string& started_at,
                                 const std::string& extra = "") {
  return "---\nid: " + id + "\ntitle: Recording\nstarted_at: " + started_at + "\n" + extra +
         "---\n\n## My notes\n\n";
}

class CalendarBridgeTest : public ::testing::Test {
 protected:
  void start(std::map<std::string, std::string> variables) {
    // insert() keeps keys that are already there, so a value given by the caller wins over these
    // defaults.
    variables.insert({{"XDG_DATA_HOME", (dir.path() / "data").string()},
                      {"HOME", (dir.path() / "home").string()},
                      {"KELVANTO_VAULT", root().string()},
                      {"KELVANTO_LOG", "info,kelvanto_lib::calendar=debug"}});
    for (const char* name : {"LSAN_OPTIONS", "ASAN_OPTIONS"}) {
      if (const char* value = std::getenv(name)) variables.insert({name, value});
    }
    program = std::make_unique<Program>(ProgramEnvironment{variables, std::nullopt});
    // A failed ASSERT returns from start() alone; the calling test goes on.
    ASSERT_TRUE(program->wait_for_bridge()) << program->error_output();
  }
  void TearDown() override {
    if (!program) return;
    EXPECT_EQ(program->invoke("quit_app"), nlohmann::json({{"ok", nullptr}}));
    EXPECT_EQ(program->wait_for_exit(), 0) << program->error_output();
  }

  fs::path root() const { return dir.path() / "vault"; }
  fs::path note_path(const std::string& name) const { return root() / "meetings" / (name + ".md"); }
  fs::path settings_file() const { return dir.path() / "data" / "ing.kelvanto.app" / "settings.json"; }

  nlohmann::ordered_json call(const std::string& command,
                              const nlohmann::json& args = nlohmann::json::object()) {
    return program->invoke_ordered(command, args.dump());
  }
  nlohmann::ordered_json ok(const std::string& command,
                            const nlohmann::json& args = nlohmann::json::object()) {
    // ASSERT cannot be used in a function that returns a value, so an error reply is recorded and
    // null is returned.
    auto reply = call(command, args);
    EXPECT_TRUE(reply.contains("ok")) << command << ": " << reply.dump() << program->error_output();
    return reply.contains("ok") ? reply["ok"] : nlohmann::ordered_json();
  }
  // Switches matching on for these calendars.
  void select(const std::vector<std::string>& ids) {
    ok("set_calendar_selection", {{"calendarIds", ids}});
    ok("set_calendar_enabled", {{"enabled", true}});
  }

  // Declared before `program`, so the directory outlives it: members are destroyed in reverse
  // order.
  TempDir dir;
  std::unique_ptr<Program> program;
};

}  // namespace kelvanto::app::testing
