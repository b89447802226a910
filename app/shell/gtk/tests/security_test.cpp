/*
 * Lets pages in the shell's web view try to reach outside it, and checks what gets through. The
 * first test sets up a local HTTP server as a foreign origin and compares the page's own report
 * with the server's count of requests. The second has a page's script click two new-window links,
 * then reads the addresses that were opened from a log file named in an environment variable.
 */
#include <gmock/gmock.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "gtk_harness.hpp"

namespace kelvanto::shell_gtk {
namespace {

using namespace testing;

TEST(GtkShellSecurity, PagesLoadNothingFromTheNetworkOrOtherOrigins) {
  httplib::Server server;
  std::atomic<int> hits{0};
  server.Get(".*", [&](const httplib::Request&, httplib::Response& response) {
    ++hits;
    response.set_content("window.remoteRan = true;", "text/javascript");
  });
  // Binding first yields the port number at once, so the page's query string can carry it.
  const int port = server.bind_to_any_port("127.0.0.1");
  std::jthread serving([&] { server.listen_after_bind(); });

  // The navigation starts at 100 ms and the report goes out at 1500 ms. Had the navigation
  // succeeded, the page and its pending timer would be gone, and no report would arrive.
  const std::string probe = R"JS(
const origin = "http://127.0.0.1:" + new URLSearchParams(location.search).get("port");
const violations = [];
document.addEventListener("securitypolicyviolation", (e) => violations.push(e.violatedDirective));
const image = new Image();
image.src = origin + "/image.png";
const remote = document.createElement("script");
remote.src = origin + "/remote.js";
document.head.append(remote);
const frame = document.createElement("iframe");
frame.src = origin + "/frame.html";
document.body.append(frame);
let fetched = "blocked";
fetch(origin + "/fetch").then(() => { fetched = "loaded"; }, () => {});
setTimeout(() => { location.href = origin + "/navigate"; }, 100);
setTimeout(() => {
  window.__KELVANTO_IPC__.invoke("report", {
    violations, fetched, inlineRan: window.inlineRan === true, remoteRan: window.remoteRan === true,
    stillHere: location.href.startsWith("kelvanto://localhost/"),
  });
}, 1500);
)JS";
  const auto report = run_reporting_page(
      {{"/test/probe.html",
        html("<!doctype html><html><head><script>window.inlineRan = true;</script>"
             "<script type=\"module\" src=\"/test/probe.js\"></script></head><body></body></html>")},
       {"/test/probe.js", script(probe)}},
      "test/probe.html?port=" + std::to_string(port));
  // A stop before the loop has begun would be lost, and the join would wait forever.
  while (!server.is_running()) std::this_thread::yield();
  // This ends the listening call, without which the join at the end of the test would not return.
  server.stop();

  ASSERT_TRUE(report.is_object()) << report;
  // The count is needed beside the page's own view: the server sends no cross-origin header, so
  // the fetch would read "blocked" even if its request had arrived.
  EXPECT_EQ(hits, 0);
  EXPECT_EQ(report["fetched"], "blocked");
  EXPECT_FALSE(report["inlineRan"]);
  EXPECT_FALSE(report["remoteRan"]);
  EXPECT_TRUE(report["stillHere"]);
  // A superset is enough, because directives may repeat and the inline script can add a violation
  // of its own.
  EXPECT_THAT(report["violations"].get<std::vector<std::string>>(),
              ::testing::IsSupersetOf({"img-src", "script-src-elem", "frame-src", "connect-src"}));
}

TEST(GtkShellSecurity, NewWindowLinksGoToTheDesktopBrowserHttpsOnly) {
  const std::filesystem::path log =
      std::filesystem::temp_directory_path() / ("kelvanto-open-" + std::to_string(::getpid()) + ".log");
  ::setenv("KELVANTO_TEST_OPEN_URL_LOG", log.c_str(), 1);
  // The plain link stands first and is clicked first, so its turn has come before the https
  // address that ends the wait can be logged.
  const std::string page =
      "<!doctype html><html><body>"
      "<a href=\"http://127.0.0.1:9/plain\" target=\"_blank\" rel=\"noopener\">plain</a>"
      "<a href=\"https://kelvanto.ing/legal/terms\" target=\"_blank\" rel=\"noopener\">secure</a>"
      "<script type=\"module\" src=\"/test/ready.js\"></script></body></html>";
  auto gtk =
      make_shell(test_pages({{"/test/links.html", html(page)},
                             {"/test/ready.js", script("window.__KELVANTO_IPC__.invoke('ready', {});")}}));
  ASSERT_TRUE(gtk);
  shell::AppHandle app(gtk);
  std::string opened;
  // The whole file is read again each time; while it does not exist the text stays empty and the
  // polling goes on.
  const auto read_log = [&] {
    std::stringstream text;
    text << std::ifstream(log).rdbuf();
    opened = text.str();
    return opened.find("https://") != std::string::npos;
  };
  // The page sends "ready" from a module script, which runs after parsing, so both links exist
  // when they are clicked.
  app.set_command_handler([&](shell::Call call) {
    if (call.name != "ready") return false;
    call.resolver.resolve(nullptr);
    // A script's click stands in for the user's: the test lets this view open windows without one.
    auto* view = static_cast<WebKitWebView*>(native_web_view(*gtk, "main"));
    webkit_settings_set_javascript_can_open_windows_automatically(webkit_web_view_get_settings(view), TRUE);
    evaluate(*gtk, "main", "for (const link of document.querySelectorAll('a')) link.click(); 'clicked'",
             [](std::string) {});
    poll([&] {
      if (!read_log()) return false;
      app.request_exit(0);
      return true;
    });
    return true;
  });
  shell::WindowOptions options = shell::main_window_options();
  options.page = "test/links.html";
  EXPECT_EQ(run_scenario(*gtk, [&] { ASSERT_TRUE(app.build_window(options)); }), 0);
  ::unsetenv("KELVANTO_TEST_OPEN_URL_LOG");
  std::filesystem::remove(log);
  // Comparing the whole text also fails on an extra line for the http link or a second opening.
  EXPECT_EQ(opened, "https://kelvanto.ing/legal/terms\n");
}

}  // namespace
}  // namespace kelvanto::shell_gtk
