/*
 * Adds an HTTP route that hands a tray click to the main thread and holds the request until the
 * click has run or ten seconds have passed.
 */
#include "test_tray_route.hpp"

#include <cstdlib>
#include <future>

#include "kelvanto/shell/fake_shell.hpp"

namespace kelvanto::app {

void install_test_tray_route(httplib::Server& server, const shell::AppHandle& app) {
  const char* enabled = std::getenv(std::string(kTestTrayVariable).c_str());
  if (!enabled || std::string_view(enabled) != "1") return;
  // The unchecked cast in the posted task relies on this test.
  if (!dynamic_cast<shell::FakeShell*>(&app.shell())) return;
  server.Post(R"(/test/tray/([^/]+))", [app](const httplib::Request& request, httplib::Response& response) {
    // Shared, so a task that runs after the time-out still has a promise to set.
    auto clicked = std::make_shared<std::promise<void>>();
    auto done = clicked->get_future();
    // Menu events arrive on the main thread, as the real tray's do.
    app.post_to_main([app, id = std::string(request.matches[1]), clicked] {
      static_cast<shell::FakeShell&>(app.shell()).click_tray(id);
      clicked->set_value();
    });
    if (done.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      response.status = 503;
      return;
    }
    response.set_content(R"({"ok":null})", "application/json");
  });
}

}  // namespace kelvanto::app
