/*
 * Drives real windows through the main loop and checks their size limits, the traffic between page
 * and command handler, a snapshot and closing. The tests share one shape: open windows in the
 * setup callback of run_scenario, poll until the wanted state is there, request the exit, and
 * judge the collected values after the loop has returned. A polled function returns false to be
 * called again and true when it is done. Where the page needs content, the test answers list_notes
 * itself.
 */
#include <cairo.h>
#include <fmt/format.h>
#include <gmock/gmock.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "gtk_harness.hpp"
#include "kelvanto_test_paths.hpp"

namespace kelvanto::shell_gtk {
namespace {

using namespace testing;

TEST(GtkShellWindow, MainWindowOpensAtItsSizeAndKeepsTheMinimum) {
  auto gtk = make_shell(test_pages({}));
  ASSERT_TRUE(gtk);
  shell::AppHandle app(gtk);
  // These two also mark the phase: while opened is empty the test waits for the first size,
  // afterwards for the effect of the resize.
  std::optional<shell::LogicalSize> opened;
  std::optional<shell::LogicalSize> shrunk;
  const int code = run_scenario(*gtk, [&] {
    ASSERT_TRUE(app.build_window(shell::main_window_options()));
    poll([&] {
      const auto w = gtk->window("main");
      if (!opened) {
        if (!w || w->inner_size != shell::LogicalSize{900, 720}) return false;
        opened = w->inner_size;
        (void)app.webview_window("main")->set_size({400, 300});
        return false;
      }
      static int waited = 0;
      // Nine more polls pass before the size is read on the tenth, which gives the resize time to
      // take effect.
      if (++waited < 10) return false;
      shrunk = w->inner_size;
      app.request_exit(0);
      return true;
    });
  });
  EXPECT_EQ(code, 0);
  ASSERT_TRUE(opened);
  ASSERT_TRUE(shrunk);
  // The request was for 400 by 300, so both dimensions must have been raised to the minimum.
  EXPECT_EQ(*shrunk, (shell::LogicalSize{600, 500}));
}

// The meeting list as the core answers it: one note titled `title`; every other command is absent.
bool answer_with_one_note(const shell::Call& call, const std::string& title) {
  // False tells the shell that the command was not handled; the resolver is left untouched.
  if (call.name != "list_notes") return false;
  call.resolver.resolve(nlohmann::ordered_json::array(
      {{{"id", "01KJ0000000000000000000001"}, {"title", title}, {"started_at", "2026-03-03T10:00:00Z"}}}));
  return true;
}

TEST(GtkShellWindow, PageInvokesACommandAndHearsEventsFromAWorkerThread) {
  auto gtk = make_shell(test_pages({}));
  ASSERT_TRUE(gtk);
  shell::AppHandle app(gtk);
  std::vector<std::string> calls;
  app.set_command_handler([&](shell::Call call) {
    // Recorded before the name is checked, so the list also holds commands that this handler turns
    // down.
    calls.push_back(call.window_label + " " + call.name + " " + call.args_json);
    if (call.name != "list_notes") return false;
    // Answered later from another thread, as slow commands are.
    std::thread([call = std::move(call)] { answer_with_one_note(call, "The quick brown fox"); }).detach();
    return true;
  });
  std::atomic<bool> stop{false};
  std::jthread worker;
  std::string title, fault;
  const int code = run_scenario(*gtk, [&] {
    ASSERT_TRUE(app.build_window(shell::main_window_options()));
    worker = std::jthread([&] {
      // Events sent before the page listens may go unheard, so the worker repeats them with a new
      // number every 50 ms until told to stop. That is why the check below accepts any number.
      for (int tick = 0; !stop; ++tick) {
        (void)app.emit("capture:fault",
                       nlohmann::ordered_json{{"message", fmt::format("fault {} from the worker", tick)}});
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    });
    poll([&] {
      evaluate(*gtk, "main",
               "(document.querySelector('.row__title')?.textContent ?? '') + '|' + "
               "(document.getElementById('silent-text')?.textContent ?? '')",
               [&](std::string text) {
                 // For "The quick brown fox|fault 7 from the worker" the bar is at 19: the title
                 // is the first 19 characters and the fault starts at 20. A bar at either end
                 // means that one half is still empty.
                 const auto bar = text.find('|');
                 // Results arrive later than the poll that asked for them, so one may still come
                 // in after the title is set; it is dropped.
                 if (bar == std::string::npos || title.size()) return;
                 if (bar == 0 || bar + 1 == text.size()) return;
                 title = text.substr(0, bar);
                 fault = text.substr(bar + 1);
                 stop = true;
                 app.request_exit(0);
               });
      return !title.empty();
    });
  });
  // Needed when the loop ends before both texts were seen: otherwise the worker would run on and
  // its join would never return.
  stop = true;
  EXPECT_EQ(code, 0);
  EXPECT_EQ(title, "The quick brown fox");
  EXPECT_THAT(fault, ::testing::MatchesRegex("fault [0-9]+ from the worker"));
  EXPECT_THAT(calls, ::testing::Contains("main list_notes {}"));
}

TEST(GtkShellWindow, ScreenshotOfTheMainWindowIsSaved) {
  auto gtk = make_shell(test_pages({}));
  ASSERT_TRUE(gtk);
  shell::AppHandle app(gtk);
  app.set_command_handler([](shell::Call call) { return answer_with_one_note(call, "Screenshot phrase"); });
  const std::filesystem::path target = std::filesystem::path(KELVANTO_SHELL_ARTIFACTS) / "main-window.png";
  std::filesystem::create_directories(target.parent_path());
  // A picture left by an earlier run would otherwise satisfy the check at the end.
  std::filesystem::remove(target);
  const int code = run_scenario(*gtk, [&] {
    ASSERT_TRUE(app.build_window(shell::main_window_options()));
    poll([&] {
      static bool asked = false;
      if (asked) return true;
      evaluate(*gtk, "main", "document.querySelector('.row__title')?.textContent ?? ''",
               [&](std::string text) {
                 // Several evaluations can be under way at once; the flag lets only the first
                 // match take a snapshot.
                 if (asked || text != "Screenshot phrase") return;
                 asked = true;
                 auto* view = static_cast<WebKitWebView*>(native_web_view(*gtk, "main"));
                 webkit_web_view_get_snapshot(
                     view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
                     [](GObject* source, GAsyncResult* result, gpointer data) {
                       // A plain C callback cannot capture anything, so the app and the target
                       // path travel in a heap pair that this callback must delete after its last
                       // use.
                       auto* scenario =
                           static_cast<std::pair<shell::AppHandle*, const std::filesystem::path*>*>(data);
                       cairo_surface_t* surface =
                           webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
                       // Without a surface no file is written, but the exit is still requested, so
                       // the test fails on the missing file instead of waiting.
                       if (surface) {
                         cairo_surface_write_to_png(surface, scenario->second->c_str());
                         cairo_surface_destroy(surface);
                       }
                       scenario->first->request_exit(0);
                       delete scenario;
                     },
                     new std::pair<shell::AppHandle*, const std::filesystem::path*>(&app, &target));
               });
      return false;
    });
  });
  EXPECT_EQ(code, 0);
  ASSERT_TRUE(std::filesystem::exists(target));
  EXPECT_GT(std::filesystem::file_size(target), 1000u);
}

TEST(GtkShellWindow, CloseRequestCanHideTheWindowOrCloseIt) {
  auto gtk = make_shell(test_pages({}));
  ASSERT_TRUE(gtk);
  shell::AppHandle app(gtk);
  bool main_hidden = false, popup_gone = false;
  const int code = run_scenario(*gtk, [&] {
    auto main = app.build_window(shell::main_window_options());
    ASSERT_TRUE(main);
    // The raw pointer keeps the handler from becoming another owner of the shell; gtk outlives the
    // scenario in which it runs.
    main->on_window_event([raw = gtk.get()](const shell::WindowEvent& event) {
      if (event.kind() != shell::WindowEventKind::close_requested) return;
      // The close has to be refused for the window to live on; hiding it is then a separate
      // request.
      event.prevent_close();
      (void)raw->send_window_request("main", shell::window_request::Hide{});
    });
    auto popup = app.build_window(shell::popup_window_options(1280));
    ASSERT_TRUE(popup);
    ASSERT_TRUE(popup->show());
    poll([&] {
      static int step = 0;
      ++step;
      // The windows get four polls to come up, are closed on the fifth and examined on the tenth,
      // so the requests have time to be carried out.
      if (step == 5) {
        (void)app.webview_window("main")->close();
        (void)app.webview_window("popup")->close();
      }
      if (step < 10) return false;
      const auto w = gtk->window("main");
      auto* view = static_cast<GtkWidget*>(native_web_view(*gtk, "main"));
      // Hidden means more than the shell's own record: the web view must still exist and its GTK
      // top-level window must be invisible.
      main_hidden = w && !w->visible && view && !gtk_widget_get_visible(gtk_widget_get_toplevel(view));
      // The popup has no close handler, so closing must remove both its entry in the shell and its
      // web view.
      popup_gone = !app.webview_window("popup") && !native_web_view(*gtk, "popup");
      app.request_exit(0);
      return true;
    });
  });
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(main_hidden);
  EXPECT_TRUE(popup_gone);
}

}  // namespace
}  // namespace kelvanto::shell_gtk
