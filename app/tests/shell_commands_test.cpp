/*
 * Runs the shell commands inside the test process against a fake shell. A call enters through the
 * fake's invoke, reaches the command handler made from the command table, and comes back as a
 * future that the fixture waits on. The application state is not registered at first, so a test
 * can see how commands answer before it exists and then add it with register_state. That state is
 * shared with the test, which reads from it what a command changed.
 */
#include "kelvanto/app/shell_commands.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "kelvanto/app/app_state.hpp"
#include "kelvanto/app/command_dispatcher.hpp"
#include "kelvanto/app/shutdown.hpp"
#include "kelvanto/base/log.hpp"
#include "kelvanto/shell/fake_shell.hpp"

namespace kelvanto::app {
namespace {

using namespace std::chrono_literals;

class ShellCommandsTest : public ::testing::Test {
 protected:
  ShellCommandsTest() {
    auto table = build_command_table();
    EXPECT_TRUE(table.has_value());
    app.set_command_handler(CommandDispatcher(app, *table, runtime));
  }
  // The runtime is shut down before the handler is cleared, because the handler was built with
  // that runtime and commands may still be running on it.
  ~ShellCommandsTest() override {
    runtime->shutdown();
    app.set_command_handler(nullptr);
  }

  // The timed wait is there to name a command that is late; get() alone would block without saying
  // which one.
  shell::Reply call(const std::string& name, const std::string& args = "{}",
                    const std::string& window = "main") {
    auto reply = fake->invoke(window, name, args);
    EXPECT_EQ(reply.wait_for(10s), std::future_status::ready) << name;
    return reply.get();
  }

  // manage must accept the state, so a test calls this once. The returned pointer is the same
  // object the commands work on.
  std::shared_ptr<AppState> register_state() {
    auto state = std::make_shared<AppState>();
    EXPECT_TRUE(app.manage(state));
    return state;
  }

  // Declared before the handle, because members are initialised in this order and the handle is
  // built from the fake.
  std::shared_ptr<shell::FakeShell> fake = std::make_shared<shell::FakeShell>();
  shell::AppHandle app{fake};
  std::shared_ptr<TaskRuntime> runtime = std::make_shared<TaskRuntime>(2);
};

TEST_F(ShellCommandsTest, EnrollmentPhrasesRotateAcrossWindows) {
  const auto first = call("enrollment_phrase");
  ASSERT_TRUE(first.has_value());
  // The rotation may begin anywhere, so the first reply fixes the starting point. A phrase outside
  // the list gives the end position, which the next check refuses.
  const auto start =
      std::ranges::find(kEnrollmentPhrases, first->get<std::string>()) - kEnrollmentPhrases.begin();
  ASSERT_LT(start, 6);
  // Odd turns call from "popup" and even ones from "main", so a separate rotation per window would
  // break the sequence. Starting at 4, turn 3 expects index (4 + 3) % 6 = 1, and turn 6 is back at
  // the start.
  for (std::size_t turn = 1; turn <= 6; ++turn) {
    const auto reply = call("enrollment_phrase", "{}", turn % 2 == 0 ? "main" : "popup");
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->get<std::string>(), kEnrollmentPhrases[(start + turn) % 6]);
  }
}

TEST_F(ShellCommandsTest, CancelsSetTheirFlagAndLog) {
  EXPECT_EQ(call("cancel_summarizer_download").error(), "application is still starting");
  const auto state = register_state();
  base::log::Capture log;
  struct Case {
    const char* command;
    // A pointer to member lets one loop check each command against its own flag.
    CancelFlag AppState::*flag;
    const char* line;
  };
  for (const auto& c : {
           Case{"cancel_model_download", &AppState::model_download_cancel, "model download cancel requested"},
           Case{"cancel_diarization_download", &AppState::diarize_download_cancel,
                "diarization download cancel requested"},
           Case{"cancel_summarizer_download", &AppState::summarize_download_cancel,
                "summariser download cancel requested"},
           Case{"cancel_semantic_search_download", &AppState::embed_download_cancel,
                "embedding-model download cancel requested"},
       }) {
    // The flag must still be clear before its own command runs, which also catches an earlier
    // command that raised the wrong one.
    EXPECT_FALSE(((*state).*c.flag)->load()) << c.command;
    const auto reply = call(c.command);
    ASSERT_TRUE(reply.has_value()) << c.command;
    EXPECT_TRUE(reply->is_null());
    EXPECT_TRUE(((*state).*c.flag)->load()) << c.command;
    EXPECT_EQ(log.count(base::log::Level::info, "kelvanto_lib::commands", c.line), 1U) << c.command;
  }
}

TEST_F(ShellCommandsTest, ShowMainWindowShowsTheHiddenWindowOrRebuildsIt) {
  shell::WindowOptions options;
  options.label = "main";
  options.page = "index.html";
  // The height differs from the 600 that a rebuilt window gets, so the size tells the kept window
  // from a new one.
  options.inner_size = {900, 720};
  ASSERT_TRUE(app.build_window(options).has_value());
  ASSERT_TRUE(app.webview_window("main")->hide().has_value());
  ASSERT_TRUE(app.webview_window("main")->minimize().has_value());

  EXPECT_TRUE(call("show_main_window")->is_null());
  auto shown = app.webview_window("main")->snapshot();
  EXPECT_TRUE(shown->visible && shown->focused && !shown->minimized);
  EXPECT_EQ(shown->inner_size, (shell::LogicalSize{900, 720}));  // the same window, not a new one

  // With the window closed there is nothing left to show, so the same command has to build one,
  // with the program's own title, page and size.
  EXPECT_FALSE(fake->request_close("main"));
  EXPECT_TRUE(call("show_main_window")->is_null());
  const auto rebuilt = app.webview_window("main")->snapshot();
  ASSERT_TRUE(rebuilt.has_value());
  EXPECT_EQ(rebuilt->title, "Kelvanto");
  EXPECT_EQ(rebuilt->page, "index.html");
  EXPECT_EQ(rebuilt->inner_size, (shell::LogicalSize{900, 600}));
}

TEST_F(ShellCommandsTest, QuitStopsTheBackgroundThreadsAndShutdownRepeatsHarmlessly) {
  const auto state = register_state();
  for (auto* thread : {&state->detection_handle->thread, &state->metrics_handle->thread}) {
    // Real threads that end only when their stop flag is raised. A quit that waited for them
    // without raising it would hang here.
    thread->adopt(std::thread([stop = thread->stop_flag()] {
      while (!stop->load()) std::this_thread::sleep_for(1ms);
    }));
  }
  const auto reply = call("quit_app");
  ASSERT_TRUE(reply.has_value());
  EXPECT_TRUE(reply->is_null());
  EXPECT_TRUE(state->detection_handle->thread.stop_flag()->load());
  EXPECT_TRUE(state->metrics_handle->thread.stop_flag()->load());
  // The exit request the quit made, and any later exit path, find nothing left to stop.
  EXPECT_EQ(fake->run_pending(), 1U);
  shutdown_resident_engines(app);
  quit_application(app);
}

TEST_F(ShellCommandsTest, ShutdownBeforeTheStateExistsDoesNothing) {
  shutdown_resident_engines(app);
  // Shutting down must not create the state as a side effect.
  EXPECT_EQ(app.try_state<AppState>(), nullptr);
}

TEST_F(ShellCommandsTest, UnknownNamesAndBadArgumentsAreAnsweredWithoutRunningAnything) {
  // Names are matched with their case, so "Quit_app" is unknown although "quit_app" exists.
  EXPECT_EQ(call("Quit_app").error(), "Command Quit_app not found");
  EXPECT_EQ(call("check_for_upgrades").error(), "Command check_for_upgrades not found");
  const auto state = register_state();
  EXPECT_EQ(
      call("cancel_model_download", "[]").error(),
      "invalid args for command `cancel_model_download`: invalid type: sequence, expected a map of named "
      "arguments");
  EXPECT_EQ(call("cancel_model_download", "{\"a\":").error(),
            "invalid args for command `cancel_model_download`: not valid JSON");
  // The flag would be set if either refused call had reached the command itself.
  EXPECT_FALSE(state->model_download_cancel->load());
}

}  // namespace
}  // namespace kelvanto::app
