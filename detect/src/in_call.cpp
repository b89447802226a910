/*
 * Looks for calls in the menu and window titles of applications that are capturing.
 * `probe_in_call` goes through Zoom, Teams, Slack and the browsers in turn, each only when one of
 * its identifiers is in `input`, and gathers the hits in one result. The helpers go from
 * identifier to pids, from pids to application elements, and from there by named attributes. Null
 * elements and missing attributes are skipped, so a failed read counts as no evidence.
 */
#include "kelvanto/detect/in_call.hpp"

#include <algorithm>
#include <array>

#include "kelvanto/base/unicode.hpp"
#include "kelvanto/detect/probes.hpp"

namespace kelvanto::detect {
namespace {

using Elements = std::vector<std::shared_ptr<AxElement>>;

// Every process of the identity: the window may belong to any of them (a browser's renderers and
// its window process, an Electron app's helpers, a second instance).
Elements applications_of(Accessibility& ax, Workspace& workspace, std::string_view bundle_id) {
  const auto pids = pids_for_bundle_id(workspace, bundle_id);
  if (pids.empty()) return {};
  return ax.applications(pids);
}

Elements list_of(AxElement& element, std::string_view name) {
  return element.list_attribute(name).value_or(Elements{});
}

// The whole trimmed title must match: " Meeting " does, "Meeting options" does not.
bool is_meeting_menu(std::string_view title) {
  const auto lower = ascii_lower(base::unicode::trim(title));
  constexpr std::array<std::string_view, 5> kNames = {"meeting", "in-meeting", "in meeting", "meet", "call"};
  return std::ranges::find(kNames, lower) != kNames.end();
}

bool title_is_mute_toggle(AxElement& element) {
  const auto title = element.string_attribute("AXTitle");
  return title && is_mute_toggle(*title);
}

// Walks from the menu bar to a meeting menu and looks for a mute item in it. The items may hang
// directly under the menu title or inside an intermediate element with the role "AXMenu", so both
// shapes are searched.
bool zoom_menu_in_call(AxElement& app) {
  const auto menu_bar = app.element_attribute("AXMenuBar");
  if (!menu_bar) return false;
  for (const auto& item : list_of(*menu_bar, "AXChildren")) {
    if (!item) continue;
    const auto title = item->string_attribute("AXTitle");
    if (!title || !is_meeting_menu(*title)) continue;
    for (const auto& child : list_of(*item, "AXChildren")) {
      if (!child) continue;
      if (child->string_attribute("AXRole") == "AXMenu") {
        for (const auto& entry : list_of(*child, "AXChildren")) {
          if (entry && title_is_mute_toggle(*entry)) return true;
        }
      } else if (title_is_mute_toggle(*child)) {
        return true;
      }
    }
  }
  return false;
}

bool zoom_in_call(Accessibility& ax, Workspace& workspace) {
  return std::ranges::any_of(applications_of(ax, workspace, "us.zoom.xos"),
                             [](const auto& app) { return app && zoom_menu_in_call(*app); });
}

// Stops at the first window whose title passes `test`. The title is handed over as read; trimming
// and lowering are up to the test.
template <class Test>
bool any_window_title(Accessibility& ax, Workspace& workspace, std::string_view bundle_id, Test test) {
  for (const auto& app : applications_of(ax, workspace, bundle_id)) {
    if (!app) continue;
    for (const auto& window : list_of(*app, "AXWindows")) {
      if (!window) continue;
      if (const auto title = window->string_attribute("AXTitle"); title && test(*title)) return true;
    }
  }
  return false;
}

bool teams_window(std::string_view title) {
  const auto lower = ascii_lower(title);
  return lower.find("meeting in ") != std::string::npos ||
         lower.find("microsoft teams \u00b7 meeting") != std::string::npos;
}

bool huddle_window(std::string_view title) {
  return ascii_lower(base::unicode::trim_start(title)).starts_with("huddle in");
}

}  // namespace

InCall probe_in_call(Accessibility& ax, Workspace& workspace, const BundleSet& input,
                     std::string_view meet_host) {
  InCall result;
  if (input.contains("us.zoom.xos") && zoom_in_call(ax, workspace)) result.in_call.insert("us.zoom.xos");

  // Both Teams identifiers are marked on a hit from either, because the capturing process and the
  // one owning the window may go by different ones. An identifier added here that is not in
  // `input` gains nothing: `Detector::confidence` gives it 0.
  if (input.contains("com.microsoft.teams2") || input.contains("com.microsoft.teams")) {
    for (const std::string_view id : {"com.microsoft.teams2", "com.microsoft.teams"}) {
      if (any_window_title(ax, workspace, id, teams_window)) {
        result.in_call.insert("com.microsoft.teams2");
        result.in_call.insert("com.microsoft.teams");
        break;
      }
    }
  }

  if (input.contains("com.tinyspeck.slackmacgap") &&
      any_window_title(ax, workspace, "com.tinyspeck.slackmacgap", huddle_window)) {
    result.in_call.insert("com.tinyspeck.slackmacgap");
  }

  if (std::ranges::any_of(input, [](const std::string& id) { return is_browser_bundle_id(id); })) {
    const std::string host = ascii_lower(meet_host);
    const auto meet_page = [&](std::string_view title) {
      const auto lower = ascii_lower(base::unicode::trim_start(title));
      // The empty host is ruled out first, since searching for an empty string succeeds in every
      // title.
      return (!host.empty() && lower.find(host) != std::string::npos) || lower.starts_with("meet \u2014 ") ||
             lower.starts_with("meet - ");
    };
    for (const std::string_view id :
         {"com.google.Chrome", "company.thebrowser.Browser", "com.brave.Browser", "com.apple.Safari"}) {
      if (any_window_title(ax, workspace, id, meet_page)) {
        result.meet = true;
        break;
      }
    }
    // A title shows that a Meet page is open, not which browser captures for it, so each capturing
    // browser is marked, including those whose windows are not searched above.
    if (result.meet) {
      for (const auto& id : input) {
        if (is_browser_bundle_id(id)) result.in_call.insert(id);
      }
    }
  }
  return result;
}

}  // namespace kelvanto::detect
