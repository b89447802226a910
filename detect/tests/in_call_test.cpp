/*
 * Checks how menu and window titles of running applications decide which capturing applications
 * are in a call. Each table row becomes a fake workspace plus fake accessibility trees keyed by
 * pid, and probe_in_call is run on them with the row's set of capturing identifiers. A separate
 * test covers the lookup from identifier to pid that links the two.
 */
#include "kelvanto/detect/in_call.hpp"

#include <gtest/gtest.h>

#include "kelvanto/detect/fake_platform.hpp"

namespace kelvanto::detect {
namespace {

struct Case {
  std::string name;
  BundleSet input;
  // Running applications: identifier, pid and their tree.
  std::vector<std::tuple<std::string, std::int32_t, nlohmann::json>> apps;
  // Both Teams identifiers are expected as soon as one of them captures and a window of either
  // shows a meeting.
  BundleSet in_call;
  // Set when a browser window shows a Meet title. The capturing browser is then the one in the
  // call, even if the title was seen in another: Chrome shows the page, Firefox captures, and
  // Firefox is reported.
  bool meet = false;
};

// Puts the item under the named menu, either directly or inside an AXMenu whose first child is
// null, so the probe has to cope with both depths and with an empty child. The rows show that
// padding and case of the menu title are ignored, but "Meetings" is not "Meeting" and a bare
// "Mute" is not enough.
nlohmann::json zoom_menu(const std::string& menu, const std::string& item, bool nested = true) {
  nlohmann::json entry = {{"title", item}};
  nlohmann::json child = nested ? nlohmann::json{{"role", "AXMenu"}, {"children", {nullptr, entry}}} : entry;
  return {{"menu_bar", {{"children", {{{"title", "Zoom"}}, {{"title", menu}, {"children", {child}}}}}}}};
}

// Starts from an explicit array because a default json value is null, which an empty title list
// would otherwise leave behind.
nlohmann::json windows(std::initializer_list<const char*> titles) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto* t : titles) list.push_back({{"title", t}});
  return {{"windows", list}};
}

TEST(InCallTest, ProbeTable) {
  const std::vector<Case> cases = {
      {"zoom meeting menu",
       {"us.zoom.xos"},
       {{"us.zoom.xos", 5, zoom_menu("  Meeting ", "Unmute Audio")}},
       {"us.zoom.xos"}},
      {"zoom direct item",
       {"us.zoom.xos"},
       {{"us.zoom.xos", 5, zoom_menu("call", "Mute Microphone", false)}},
       {"us.zoom.xos"}},
      {"zoom plural menu", {"us.zoom.xos"}, {{"us.zoom.xos", 5, zoom_menu("Meetings", "Mute Audio")}}, {}},
      {"zoom mute alone", {"us.zoom.xos"}, {{"us.zoom.xos", 5, zoom_menu("Meeting", "Mute")}}, {}},
      {"zoom not capturing", {}, {{"us.zoom.xos", 5, zoom_menu("Meeting", "Mute Audio")}}, {}},
      {"teams second id",
       {"com.microsoft.teams2"},
       {{"com.microsoft.teams2", 6, windows({"Chat"})},
        {"com.microsoft.teams", 7, windows({"Meeting in General"})}},
       {"com.microsoft.teams", "com.microsoft.teams2"}},
      {"teams middle dot",
       {"com.microsoft.teams"},
       {{"com.microsoft.teams", 7, windows({"Standup | Microsoft Teams \u00b7 Meeting"})}},
       {"com.microsoft.teams", "com.microsoft.teams2"}},
      {"slack huddle",
       {"com.tinyspeck.slackmacgap"},
       {{"com.tinyspeck.slackmacgap", 8, windows({"  Huddle in #general"})}},
       {"com.tinyspeck.slackmacgap"}},
      {"slack ends in huddle",
       {"com.tinyspeck.slackmacgap"},
       {{"com.tinyspeck.slackmacgap", 8, windows({"my huddle"})}},
       {}},
      {"meet in chrome, firefox capturing",
       {"org.mozilla.firefox", "org.example.rec"},
       {{"com.google.Chrome", 9, windows({"Inbox", "Weekly - meet.google.com/abc"})}},
       {"org.mozilla.firefox"},
       true},
      {"meet dash title",
       {"com.brave.Browser"},
       {{"com.brave.Browser", 9, windows({" Meet - abc-defg"})}},
       {"com.brave.Browser"},
       true},
      {"firefox windows not probed",
       {"org.mozilla.firefox"},
       {{"org.mozilla.firefox", 9, windows({"Meet - x"})}},
       {}},
  };
  for (const auto& c : cases) {
    // Fresh fakes for each row, so trees and pids of one case cannot leak into the next.
    FakeWorkspace workspace;
    FakeAccessibility ax;
    std::vector<FakeApp> apps;
    for (const auto& [id, pid, tree] : c.apps) {
      apps.push_back({id, pid, std::nullopt});
      ax.applications[pid] = fake_element_from_json(tree);
    }
    workspace.set_apps(apps);
    const auto result = probe_in_call(ax, workspace, c.input);
    EXPECT_EQ(result.in_call, c.in_call) << c.name;
    EXPECT_EQ(result.meet, c.meet) << c.name;
  }
}

TEST(InCallTest, FirstRunningApplicationWithAPositivePidWins) {
  FakeWorkspace workspace;
  workspace.set_apps(
      {{"us.zoom.xos", 0, {}}, {std::nullopt, 3, {}}, {"us.zoom.xos", 4, {}}, {"us.zoom.xos", 5, {}}});
  // Pid 0 and the entry without an identifier are passed over, and 4 comes before 5 in list order.
  // The next check shows that identifiers are compared with case.
  EXPECT_EQ(pid_for_bundle_id(workspace, "us.zoom.xos"), 4);
  EXPECT_EQ(pid_for_bundle_id(workspace, "US.zoom.xos"), std::nullopt);
}

}  // namespace
}  // namespace kelvanto::detect
