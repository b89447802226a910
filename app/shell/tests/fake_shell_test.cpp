/*
 * Drives the in-memory shell through the same `AppHandle` calls that the application uses, then
 * reads back what it recorded. Events go to listeners and sinks and into a log, commands go
 * through a handler that answers by a resolver, and windows and the tray are kept as records that
 * the tests inspect. Each test builds its own shell, so no state passes between them. Listeners
 * and handlers must be installed before the event, command or close request that they are meant to
 * see.
 */
#include "kelvanto/shell/fake_shell.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "kelvanto/shell/app_config.hpp"

namespace kelvanto::shell {
namespace {

using ::testing::ElementsAre;

struct Counter {
  int value = 0;
};

TEST(FakeShell, ManagedStateIsRegisteredOncePerType) {
  AppHandle app(std::make_shared<FakeShell>());
  EXPECT_EQ(app.try_state<Counter>(), nullptr);
  EXPECT_TRUE(app.manage(std::make_shared<Counter>(Counter{1})));
  // A second registration of the same type is refused and leaves the first value in place, so the
  // state read below is still 1.
  EXPECT_FALSE(app.manage(std::make_shared<Counter>(Counter{2})));
  EXPECT_EQ(app.state<Counter>()->value, 1);
}

TEST(FakeShell, EmitReachesListenersSinksAndWindowsInOrder) {
  auto shell = std::make_shared<FakeShell>();
  AppHandle app(shell);
  std::vector<std::string> heard;
  const auto id = app.listen("metrics:tick", [&](const std::string& payload) { heard.push_back(payload); });
  std::vector<std::string> sunk;
  shell->add_event_sink([&](const std::string& name, const std::string&) { sunk.push_back(name); });

  // "mem" comes before "cpu" on purpose: the expected text shows that keys keep their insertion
  // order and are not sorted.
  ASSERT_TRUE(app.emit("metrics:tick", nlohmann::ordered_json{{"mem", 2}, {"cpu", 1}}));
  ASSERT_TRUE(app.emit("tray:detection_toggled", false));
  // Only the listener goes away. The sink and the log still receive the third event, so `heard`
  // ends with one entry and the other two with three.
  app.unlisten(id);
  ASSERT_TRUE(app.emit("metrics:tick", 2));

  EXPECT_THAT(heard, ElementsAre(R"({"mem":2,"cpu":1})"));
  EXPECT_THAT(sunk, ElementsAre("metrics:tick", "tray:detection_toggled", "metrics:tick"));
  EXPECT_THAT(shell->emitted(), ElementsAre(FakeShell::EmittedEvent{"metrics:tick", R"({"mem":2,"cpu":1})"},
                                            FakeShell::EmittedEvent{"tray:detection_toggled", "false"},
                                            FakeShell::EmittedEvent{"metrics:tick", "2"}));
  // The space makes the name invalid, and the call reports an error instead of sending anything to
  // the listeners.
  EXPECT_EQ(app.emit("bad name", 1).error(), Error::invalid_event_name);
}

TEST(FakeShell, EmitFromWorkerThreadsKeepsEveryEvent) {
  auto shell = std::make_shared<FakeShell>();
  std::vector<std::jthread> workers;
  for (int t = 0; t < 4; ++t) {
    workers.emplace_back([&shell, t] {
      // Each thread has its own number range, such as 2000 to 2099 for t = 2, so no two events
      // carry the same payload.
      for (int i = 0; i < 100; ++i) (void)shell->emit("tick", t * 1000 + i);
    });
  }
  // Destroying the jthreads joins them, so all 4 * 100 events are in before the count is read.
  workers.clear();
  EXPECT_EQ(shell->emitted().size(), 400u);
}

TEST(FakeShell, CommandBridgeAnswersRepliesErrorsAndUnknownCommands) {
  auto shell = std::make_shared<FakeShell>();
  // The return value says whether the name was recognised, not whether the command succeeded:
  // "fail" returns true and rejects through its resolver. Returning false produces the "not found"
  // reply.
  shell->set_command_handler([](Call call) {
    if (call.name == "echo") {
      call.resolver.resolve(nlohmann::ordered_json::parse(call.args_json));
    } else if (call.name == "fail") {
      call.resolver.reject("it failed");
      call.resolver.resolve(1);  // ignored: one answer only
    } else if (call.name == "forget") {
      // handled, but the resolver is dropped unanswered
    } else {
      return false;
    }
    return true;
  });

  // Keys keep the order the command built them in.
  const auto echoed = shell->invoke("main", "echo", R"({"zeta":[1,2],"alpha":{"y":1,"b":2}})").get();
  ASSERT_TRUE(echoed);
  EXPECT_EQ(echoed->dump(), R"({"zeta":[1,2],"alpha":{"y":1,"b":2}})");
  EXPECT_EQ(shell->invoke("main", "fail", "{}").get(), Reply(std::unexpected("it failed")));
  EXPECT_EQ(shell->invoke("main", "nope", "{}").get(), Reply(std::unexpected("Command nope not found")));
  // The call is passed by value, so its resolver dies when the handler returns. An unanswered one
  // still completes the future with an error, and `get` does not wait for ever.
  EXPECT_EQ(shell->invoke("main", "forget", "{}").get(),
            Reply(std::unexpected("command forget ended without an answer")));
}

TEST(FakeShell, PagesGetOnlyTheGrantedShellFunctions) {
  auto shell = std::make_shared<FakeShell>();
  AppHandle app(shell);
  ASSERT_TRUE(app.build_window(popup_window_options(1000)));

  // A "plugin:window|hide" request is checked against the grants before it has any effect, and the
  // refusal names it as "window.hide".
  EXPECT_EQ(shell->invoke("popup", "plugin:window|hide", "{}").get(),
            Reply(std::unexpected("window.hide not allowed")));
  EXPECT_EQ(shell->invoke("popup", "plugin:dialog|open", "{}").get(),
            Reply(std::unexpected("dialog.open not allowed")));
  EXPECT_EQ(shell->invoke("popup", "plugin:window|title", "{}").get(),
            Reply(nlohmann::ordered_json("Meeting detected")));
  EXPECT_EQ(shell->invoke("popup", "plugin:app|version", "{}").get(), Reply(nlohmann::ordered_json("0.1.0")));
  EXPECT_TRUE(shell->window("popup"));

  // The capability names its three windows; any other window gets no shell function, commands still reach it.
  WindowOptions other = popup_window_options(1000);
  // Only the label differs from the granted popup, so the label alone decides the refusal that
  // follows.
  other.label = "other";
  ASSERT_TRUE(app.build_window(other));
  EXPECT_EQ(shell->invoke("other", "plugin:app|version", "{}").get(),
            Reply(std::unexpected("app.version not allowed")));
  // This error comes from the command lookup and not from the grants, which shows that the request
  // got past them.
  EXPECT_EQ(shell->invoke("other", "nope", "{}").get(), Reply(std::unexpected("Command nope not found")));

  ASSERT_TRUE(
      shell->invoke("popup", "plugin:event|emit", R"({"event":"page:said","payload":{"z":7,"a":8}})").get());
  // An event sent by a page lands in the same log as one sent by the application, with its keys in
  // the order the page wrote them.
  EXPECT_THAT(shell->emitted(), ElementsAre(FakeShell::EmittedEvent{"page:said", R"({"z":7,"a":8})"}));
}

TEST(FakeShell, CloseRequestCanBeVetoedToHideTheWindow) {
  auto shell = std::make_shared<FakeShell>();
  AppHandle app(shell);
  auto main = app.build_window(main_window_options());
  ASSERT_TRUE(main);
  // The listener must not own the shell that owns it.
  main->on_window_event([raw = shell.get()](const WindowEvent& event) {
    if (event.kind() != WindowEventKind::close_requested) return;
    // The veto keeps the window in existence, and the hide request then takes it off the screen.
    // Without the veto the window would be destroyed, as happens to "popup_end" below.
    event.prevent_close();
    (void)raw->send_window_request("main", window_request::Hide{});
  });
  // True means that the window is still there after the request, false that it was closed.
  EXPECT_TRUE(shell->request_close("main"));
  ASSERT_TRUE(shell->window("main"));
  EXPECT_FALSE(shell->window("main")->visible);

  ASSERT_TRUE(main->show());
  ASSERT_TRUE(main->set_focus());
  EXPECT_TRUE(shell->window("main")->focused);

  auto popup = app.build_window(popup_end_window_options(1000));
  EXPECT_FALSE(shell->request_close("popup_end"));
  EXPECT_FALSE(app.webview_window("popup_end"));
  // The handle outlives its window, and calls on it then fail with an error.
  EXPECT_EQ(popup->show().error(), Error::window_not_found);
}

// A page that holds closes keeps its window and alone hears of the request; let go, the close goes ahead.
TEST(FakeShell, APageHoldingClosesIsToldInsteadOfClosing) {
  auto shell = std::make_shared<FakeShell>();
  AppHandle app(shell);
  ASSERT_TRUE(app.build_window(main_window_options()));
  auto popup = app.build_window(popup_end_window_options(1000));
  ASSERT_TRUE(popup);
  bool listener_ran = false;
  popup->on_window_event([&](const WindowEvent& event) {
    if (event.kind() == WindowEventKind::close_requested) listener_ran = true;
  });
  // Only a JSON object with a boolean "held" is accepted. A missing key, a string and an array are
  // each refused, and none of them changes the hold.
  for (const char* args : {"{}", R"({"held":"yes"})", "[true]"}) {
    EXPECT_FALSE(shell->invoke("popup_end", "plugin:window|hold_close", args).get()) << args;
  }
  ASSERT_TRUE(shell->invoke("popup_end", "plugin:window|hold_close", R"({"held":true})").get());

  // While the hold is on, the request goes to the page as an event and the native listener is
  // skipped.
  EXPECT_TRUE(shell->request_close("popup_end"));
  EXPECT_FALSE(listener_ran);
  EXPECT_THAT(shell->window_events(),
              ElementsAre(std::pair{std::string("popup_end"),
                                    FakeShell::EmittedEvent{std::string(kCloseRequestedEvent), "null"}}));
  // The close event is addressed to one window, so it is logged in `window_events` and does not
  // appear among the broadcast events.
  EXPECT_TRUE(shell->emitted().empty());
  // The main window's closes are its own.
  EXPECT_FALSE(shell->request_close("main"));

  ASSERT_TRUE(shell->invoke("popup_end", "plugin:window|hold_close", R"({"held":false})").get());
  EXPECT_FALSE(shell->request_close("popup_end"));
  EXPECT_TRUE(listener_ran);
  EXPECT_FALSE(shell->window("popup_end"));
  // The count stays at one because the second request, made after the hold was released, closed
  // the window without telling the page.
  EXPECT_EQ(shell->window_events().size(), 1U);
}

TEST(FakeShell, TrayRecordsItemsChangesAndClicks) {
  auto shell = std::make_shared<FakeShell>();
  AppHandle app(shell);
  // The eight-byte PNG signature followed by four filler bytes makes 12. Nothing after the
  // signature is a real image, so the icon check cannot depend on decoding it.
  const std::string png("\x89PNG\r\n\x1a\nrest", 12);
  MenuItem start("start_recording", "Start recording now", true);
  std::vector<std::string> clicked;
  auto tray = app.build_tray({"kelvanto-tray",
                              {start, Separator{}, MenuItem("quit", "Quit Kelvanto", true)},
                              "Kelvanto",
                              png,
                              true,
                              [&](const std::string& id) { clicked.push_back(id); }});
  ASSERT_TRUE(tray);
  // The tray was built from a copy of `start`, yet the change shows in its record below, so copies
  // of a menu item share their state.
  start.set_enabled(false);
  ASSERT_TRUE(tray->set_tooltip("Kelvanto — CPU 3.4%"));
  EXPECT_EQ(tray->set_icon("not a png", true).error(), Error::icon_invalid);
  shell->click_tray("quit");

  const auto record = shell->tray();
  ASSERT_TRUE(record);
  ASSERT_EQ(record->items.size(), 3u);
  EXPECT_FALSE(record->items[0].enabled);
  EXPECT_TRUE(record->items[1].separator);
  EXPECT_EQ(record->items[2].text, "Quit Kelvanto");
  EXPECT_EQ(record->tooltip, "Kelvanto — CPU 3.4%");
  // Only the icon given at build time is recorded; the rejected one leaves no trace.
  EXPECT_EQ(record->icons.size(), 1u);
  EXPECT_THAT(clicked, ElementsAre("quit"));
}

TEST(FakeShell, TrayFailsWithoutIndicatorHost) {
  auto shell = std::make_shared<FakeShell>();
  // This has to come before the build, which is the call that reports the missing host.
  shell->set_tray_available(false);
  const auto tray =
      AppHandle(shell).build_tray({"kelvanto-tray", {}, "Kelvanto", "\x89PNG\r\n\x1a\n", true, {}});
  EXPECT_EQ(tray.error(), Error::tray_unavailable);
}

TEST(FakeShell, RunLoopDrainsTheMainQueueUntilExit) {
  auto shell = std::make_shared<FakeShell>();
  std::vector<std::string> seen;
  std::jthread worker;
  // The worker starts on `ready`, when the loop is already running, and queues three things from
  // its own thread. They are handled in the order they were queued, and the exit request comes
  // last so that the earlier two are seen before the loop ends. Its code, 3, travels through
  // `exit_requested` and becomes the return value of `run`.
  const int code = shell->run([&](const RunEvent& event) {
    switch (event.kind) {
      case RunEventKind::ready:
        worker = std::jthread([&] {
          shell->post_to_main([&] { seen.push_back("posted"); });
          shell->reopen();
          shell->request_exit(3);
        });
        break;
      case RunEventKind::reopen:
        seen.push_back("reopen");
        break;
      case RunEventKind::exit_requested:
        seen.push_back("exit_requested " + std::to_string(event.code));
        break;
      case RunEventKind::exit:
        seen.push_back("exit");
        break;
    }
  });
  EXPECT_EQ(code, 3);
  EXPECT_THAT(seen, ElementsAre("posted", "reopen", "exit_requested 3", "exit"));
}

}  // namespace
}  // namespace kelvanto::shell
