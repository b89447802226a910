// A reply a command wrote as wire text reaches the page whole, however large, and unread on the
// way: the page gets exactly the value the text holds.
#include <fmt/format.h>

#include "gtk_harness.hpp"

namespace kelvanto::shell_gtk {
namespace {

using namespace testing;

TEST(GtkShellWireReply, AMegabyteListWrittenAsTextReachesThePageWhole) {
  constexpr int kNotes = 20'000;
  std::string wire(shell::kWireOkPrefix);
  wire += '[';
  for (int n = 0; n < kNotes; ++n) {
    if (n > 0) wire += ',';
    wire += fmt::format(R"({{"id":"01KJ{:022d}","title":"R\u00e9union \"{}\" \\ {}","tags":["a","b"]}})", n,
                        n, "\u4f1a\u8b70");
  }
  wire += "]}";
  ASSERT_GT(wire.size(), 1'000'000U);

  const nlohmann::json report = run_reporting_page(
      {{"/test/list.html", html("<!doctype html><html><head><script type=\"module\" src=\"/test/list.js\">"
                                "</script></head><body></body></html>")},
       {"/test/list.js", script(R"JS(
window.__KELVANTO_IPC__.invoke("list_notes", {}).then((notes) => {
  window.__KELVANTO_IPC__.invoke("report", { count: notes.length, last: notes[notes.length - 1] });
}, (error) => window.__KELVANTO_IPC__.invoke("report", { error: String(error) }));
)JS")}},
      "test/list.html", [&](shell::Call& call) {
        if (call.name != "list_notes") return false;
        call.resolver.answer_wire(wire);
        return true;
      });
  ASSERT_FALSE(report.is_null());
  EXPECT_EQ(report["count"], kNotes) << report.dump();
  EXPECT_EQ(report["last"], nlohmann::json::parse(wire)["ok"].back());
}

}  // namespace
}  // namespace kelvanto::shell_gtk
