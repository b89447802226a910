#include <gmock/gmock.h>
#include <httplib.h>

#include <atomic>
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
  const int port = server.bind_to_any_port("127.0.0.1");
  std::jthread serving([&] { server.listen_after_bind(); });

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
  server.stop();

  ASSERT_TRUE(report.is_object()) << report;
  EXPECT_EQ(hits, 0);
  EXPECT_EQ(report["fetched"], "blocked");
  EXPECT_FALSE(report["inlineRan"]);
  EXPECT_FALSE(report["remoteRan"]);
  EXPECT_TRUE(report["stillHere"]);
  EXPECT_THAT(report["violations"].get<std::vector<std::string>>(),
              ::testing::IsSupersetOf({"img-src", "script-src-elem", "frame-src", "connect-src"}));
}

}  // namespace
}  // namespace kelvanto::shell_gtk
