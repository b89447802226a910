#pragma once

#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "kelvanto/shell/app_config.hpp"
#include "kelvanto/shell_gtk/gtk_shell.hpp"
#include "kelvanto/ui_assets/assets.hpp"

namespace kelvanto::shell_gtk::testing {

// The packaged front end plus pages that only tests serve, under "/test/".
inline PageLookup test_pages(std::map<std::string, PageFile> extra) {
  return [extra = std::move(extra)](std::string_view path) -> std::optional<PageFile> {
    if (const auto it = extra.find(std::string(path)); it != extra.end()) return it->second;
    auto asset = ui_assets::find_asset(path);
    if (!asset) return std::nullopt;
    return PageFile{std::move(asset->bytes), std::move(asset->mime)};
  };
}

inline PageFile html(std::string body) {
  return {std::move(body), "text/html; charset=utf-8"};
}
inline PageFile script(std::string body) {
  return {std::move(body), "text/javascript; charset=utf-8"};
}

inline std::shared_ptr<shell::Shell> make_shell(PageLookup pages) {
  GtkShellOptions options;
  options.pages = std::move(pages);
  auto created = create_gtk_shell(std::move(options));
  if (!created) return nullptr;
  return *created;
}

// Bumped when a scenario ends, so its timers stop instead of running into the next one.
inline int& scenario_generation() {
  static int generation = 0;
  return generation;
}

// Runs the loop; `on_ready` starts the scenario, which ends with `request_exit(0)`. Gives up after `limit`.
inline int run_scenario(shell::Shell& shell, std::function<void()> on_ready,
                        std::chrono::seconds limit = std::chrono::seconds(40)) {
  struct Timer {
    shell::Shell* shell;
  } timer{&shell};
  const guint source = g_timeout_add_seconds(
      static_cast<guint>(limit.count()),
      [](gpointer data) {
        ADD_FAILURE() << "scenario timed out";
        static_cast<Timer*>(data)->shell->request_exit(99);
        return G_SOURCE_REMOVE;
      },
      &timer);
  const int code = shell.run([&](const shell::RunEvent& event) {
    if (event.kind == shell::RunEventKind::ready) on_ready();
  });
  if (code != 99) g_source_remove(source);
  ++scenario_generation();
  return code;
}

// Calls `check` every 100 ms on the main thread until it returns true.
inline void poll(std::function<bool()> check) {
  auto* fn = new std::function<bool()>([check = std::move(check), generation = scenario_generation()] {
    return generation != scenario_generation() || check();
  });
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, 100,
      [](gpointer data) {
        return (*static_cast<std::function<bool()>*>(data))() ? G_SOURCE_REMOVE : G_SOURCE_CONTINUE;
      },
      fn, [](gpointer data) { delete static_cast<std::function<bool()>*>(data); });
}

// Evaluates `expression` in the window's page and hands its string value to `done` (empty on failure).
inline void evaluate(shell::Shell& shell, const std::string& label, const std::string& expression,
                     std::function<void(std::string)> done) {
  auto* view = static_cast<WebKitWebView*>(native_web_view(shell, label));
  if (!view) return done("");
  auto* callback = new std::function<void(std::string)>(std::move(done));
  webkit_web_view_evaluate_javascript(
      view, expression.c_str(), -1, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::function<void(std::string)>> fn(
            static_cast<std::function<void(std::string)>*>(data));
        JSCValue* value =
            webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
        std::string text;
        if (value) {
          gchar* raw = jsc_value_to_string(value);
          text = raw;
          g_free(raw);
          g_object_unref(value);
        }
        (*fn)(text);
      },
      callback);
}

// Runs one test page; the page reports back through the "report" command and the scenario ends.
// `commands` answers the page's other commands (false: unknown).
inline nlohmann::json run_reporting_page(std::map<std::string, PageFile> pages, const std::string& page,
                                         std::function<bool(shell::Call&)> commands = {}) {
  auto gtk = make_shell(test_pages(std::move(pages)));
  if (!gtk) return nullptr;
  shell::AppHandle app(gtk);
  nlohmann::json report;
  app.set_command_handler([&](shell::Call call) {
    if (call.name != "report") return commands && commands(call);
    report = nlohmann::json::parse(call.args_json);
    call.resolver.resolve(nullptr);
    app.request_exit(0);
    return true;
  });
  shell::WindowOptions options = shell::main_window_options();
  options.page = page;
  EXPECT_EQ(run_scenario(*gtk, [&] { ASSERT_TRUE(app.build_window(options)); }), 0);
  return report;
}

}  // namespace kelvanto::shell_gtk::testing
