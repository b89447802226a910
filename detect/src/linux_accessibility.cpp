#include "linux_accessibility.hpp"

#include <atspi/atspi.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <deque>

namespace kelvanto::detect {
namespace {

// Titles and names longer than this are cut: they come from other programs.
constexpr std::size_t kTitleCap = 1024;
// The D-Bus default of 25 s would stall the 500 ms tick; a responsive application answers at once.
constexpr int kAtspiTimeoutMs = 1000;

std::string capped(std::string text) {
  if (text.size() > kTitleCap) text.resize(kTitleCap);
  return text;
}

// X11 top-level windows by _NET_WM_PID with their _NET_WM_NAME, through xcb (no Xlib, so no
// process-wide error handler is touched).
class X11Titles {
 public:
  X11Titles() {
    if (!std::getenv("DISPLAY")) return;
    connection_ = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(connection_)) {
      xcb_disconnect(connection_);
      connection_ = nullptr;
      return;
    }
    root_ = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data->root;
    client_list_ = atom("_NET_CLIENT_LIST");
    wm_pid_ = atom("_NET_WM_PID");
    wm_name_ = atom("_NET_WM_NAME");
    utf8_ = atom("UTF8_STRING");
  }
  ~X11Titles() {
    if (connection_) xcb_disconnect(connection_);
  }
  X11Titles(const X11Titles&) = delete;
  X11Titles& operator=(const X11Titles&) = delete;

  bool connected() const { return connection_ != nullptr; }

  std::vector<std::string> titles_for(std::int32_t pid) {
    std::vector<std::string> titles;
    if (!connection_) return titles;
    for (const auto window : windows()) {
      const auto owner = cardinal(window, wm_pid_);
      if (!owner || static_cast<std::int32_t>(*owner) != pid) continue;
      if (auto title = text(window, wm_name_, utf8_)) titles.push_back(std::move(*title));
    }
    return titles;
  }

 private:
  xcb_atom_t atom(const char* name) {
    auto* reply =
        xcb_intern_atom_reply(connection_, xcb_intern_atom(connection_, 1, std::strlen(name), name), nullptr);
    const xcb_atom_t value = reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
    std::free(reply);
    return value;
  }

  // The window manager's list, else the root's children (a display without a window manager).
  std::vector<xcb_window_t> windows() {
    std::vector<xcb_window_t> list;
    if (client_list_ != XCB_ATOM_NONE) {
      auto* reply = xcb_get_property_reply(
          connection_, xcb_get_property(connection_, 0, root_, client_list_, XCB_ATOM_WINDOW, 0, 4096),
          nullptr);
      if (reply && reply->format == 32) {
        const auto* ids = static_cast<const xcb_window_t*>(xcb_get_property_value(reply));
        list.assign(ids, ids + xcb_get_property_value_length(reply) / 4);
      }
      std::free(reply);
    }
    if (!list.empty()) return list;
    auto* tree = xcb_query_tree_reply(connection_, xcb_query_tree(connection_, root_), nullptr);
    if (tree) {
      const auto* children = xcb_query_tree_children(tree);
      list.assign(children, children + xcb_query_tree_children_length(tree));
    }
    std::free(tree);
    return list;
  }

  std::optional<std::uint32_t> cardinal(xcb_window_t window, xcb_atom_t property) {
    if (property == XCB_ATOM_NONE) return std::nullopt;
    auto* reply = xcb_get_property_reply(
        connection_, xcb_get_property(connection_, 0, window, property, XCB_ATOM_CARDINAL, 0, 1), nullptr);
    std::optional<std::uint32_t> value;
    if (reply && reply->format == 32 && xcb_get_property_value_length(reply) >= 4) {
      value = *static_cast<const std::uint32_t*>(xcb_get_property_value(reply));
    }
    std::free(reply);
    return value;
  }

  std::optional<std::string> text(xcb_window_t window, xcb_atom_t property, xcb_atom_t type) {
    if (property == XCB_ATOM_NONE) return std::nullopt;
    auto* reply = xcb_get_property_reply(
        connection_, xcb_get_property(connection_, 0, window, property, type, 0, kTitleCap / 4), nullptr);
    std::optional<std::string> value;
    if (reply && reply->format == 8) {
      value = std::string(static_cast<const char*>(xcb_get_property_value(reply)),
                          static_cast<std::size_t>(xcb_get_property_value_length(reply)));
    }
    std::free(reply);
    return value;
  }

  xcb_connection_t* connection_ = nullptr;
  xcb_window_t root_ = 0;
  xcb_atom_t client_list_ = 0, wm_pid_ = 0, wm_name_ = 0, utf8_ = 0;
};

// An element whose only attribute is its title (an X11 window).
class TitleElement final : public AxElement {
 public:
  explicit TitleElement(std::string title) : title_(std::move(title)) {}
  std::optional<std::string> string_attribute(std::string_view name) override {
    if (name == "AXTitle") return title_;
    return std::nullopt;
  }
  std::shared_ptr<AxElement> element_attribute(std::string_view) override { return nullptr; }
  std::optional<std::vector<std::shared_ptr<AxElement>>> list_attribute(std::string_view) override {
    return std::nullopt;
  }

 private:
  std::string title_;
};

std::vector<std::shared_ptr<AxElement>> title_elements(const std::vector<std::string>& titles) {
  std::vector<std::shared_ptr<AxElement>> out;
  for (const auto& title : titles) out.push_back(std::make_shared<TitleElement>(title));
  return out;
}

std::string role_name(AtspiRole role) {
  switch (role) {
    case ATSPI_ROLE_MENU:
      return "AXMenu";
    case ATSPI_ROLE_MENU_BAR:
      return "AXMenuBar";
    case ATSPI_ROLE_MENU_ITEM:
    case ATSPI_ROLE_CHECK_MENU_ITEM:
    case ATSPI_ROLE_RADIO_MENU_ITEM:
      return "AXMenuItem";
    case ATSPI_ROLE_FRAME:
    case ATSPI_ROLE_WINDOW:
    case ATSPI_ROLE_DIALOG:
      return "AXWindow";
    case ATSPI_ROLE_APPLICATION:
      return "AXApplication";
    default:
      return "AXUnknown";
  }
}

bool is_window_role(AtspiRole role) {
  return role == ATSPI_ROLE_FRAME || role == ATSPI_ROLE_WINDOW || role == ATSPI_ROLE_DIALOG;
}

AtspiRole role_of(AtspiAccessible* element) {
  GError* error = nullptr;
  const auto role = atspi_accessible_get_role(element, &error);
  if (error) {
    g_error_free(error);
    return ATSPI_ROLE_INVALID;
  }
  return role;
}

std::vector<AtspiAccessible*> children_of(AtspiAccessible* element) {
  std::vector<AtspiAccessible*> out;
  GError* error = nullptr;
  const int count = atspi_accessible_get_child_count(element, &error);
  if (error) {
    g_error_free(error);
    return out;
  }
  for (int i = 0; i < count && i < 1000; ++i) {
    AtspiAccessible* child = atspi_accessible_get_child_at_index(element, i, &error);
    if (error) {
      g_clear_error(&error);
      child = nullptr;
    }
    out.push_back(child);
  }
  return out;
}

class AtspiElement final : public AxElement {
 public:
  // Takes the reference; `x11_titles` stands in for windows AT-SPI does not list.
  AtspiElement(AtspiAccessible* element, std::vector<std::string> x11_titles = {})
      : element_(element), x11_titles_(std::move(x11_titles)) {}
  ~AtspiElement() override { g_object_unref(element_); }
  AtspiElement(const AtspiElement&) = delete;
  AtspiElement& operator=(const AtspiElement&) = delete;

  std::optional<std::string> string_attribute(std::string_view name) override {
    if (name == "AXRole") {
      const auto role = role_of(element_);
      if (role == ATSPI_ROLE_INVALID) return std::nullopt;
      return role_name(role);
    }
    if (name != "AXTitle") return std::nullopt;
    GError* error = nullptr;
    gchar* text = atspi_accessible_get_name(element_, &error);
    if (error) {
      g_error_free(error);
      return std::nullopt;
    }
    if (!text) return std::nullopt;
    std::string title = capped(text);
    g_free(text);
    return title;
  }

  std::shared_ptr<AxElement> element_attribute(std::string_view name) override {
    if (name != "AXMenuBar") return nullptr;
    // Breadth first, not deeper than a window's own children.
    std::deque<std::pair<AtspiAccessible*, int>> queue;
    for (auto* child : children_of(element_)) queue.emplace_back(child, 1);
    std::shared_ptr<AxElement> found;
    while (!queue.empty()) {
      auto [element, depth] = queue.front();
      queue.pop_front();
      if (!element) continue;
      if (!found && role_of(element) == ATSPI_ROLE_MENU_BAR) {
        found = std::make_shared<AtspiElement>(element);
        continue;
      }
      if (!found && depth < 4) {
        for (auto* child : children_of(element)) queue.emplace_back(child, depth + 1);
      }
      g_object_unref(element);
    }
    return found;
  }

  std::optional<std::vector<std::shared_ptr<AxElement>>> list_attribute(std::string_view name) override {
    if (name != "AXChildren" && name != "AXWindows") return std::nullopt;
    std::vector<std::shared_ptr<AxElement>> out;
    for (auto* child : children_of(element_)) {
      if (!child) {
        if (name == "AXChildren") out.push_back(nullptr);
        continue;
      }
      if (name == "AXWindows" && !is_window_role(role_of(child))) {
        g_object_unref(child);
        continue;
      }
      out.push_back(std::make_shared<AtspiElement>(child));
    }
    if (name == "AXWindows" && out.empty()) return title_elements(x11_titles_);
    return out;
  }

 private:
  AtspiAccessible* element_;
  std::vector<std::string> x11_titles_;
};

// Windows from X11 only: an application AT-SPI does not know.
class X11Application final : public AxElement {
 public:
  explicit X11Application(std::vector<std::string> titles) : titles_(std::move(titles)) {}
  std::optional<std::string> string_attribute(std::string_view) override { return std::nullopt; }
  std::shared_ptr<AxElement> element_attribute(std::string_view) override { return nullptr; }
  std::optional<std::vector<std::shared_ptr<AxElement>>> list_attribute(std::string_view name) override {
    if (name != "AXWindows") return std::nullopt;
    return title_elements(titles_);
  }

 private:
  std::vector<std::string> titles_;
};

class LinuxAccessibility final : public Accessibility {
 public:
  ~LinuxAccessibility() override {
    if (desktop_) g_object_unref(desktop_);
  }

  // A display answers without touching the accessibility bus, which is reached only once an
  // application is probed.
  bool is_trusted() override {
    if (x11_.connected()) return true;
    ensure_started();
    return desktop_ != nullptr;
  }

  std::shared_ptr<AxElement> application(std::int32_t pid) override {
    ensure_started();
    auto titles = x11_.titles_for(pid);
    if (desktop_) {
      std::shared_ptr<AxElement> found;
      for (auto* app : children_of(desktop_)) {
        if (!app) continue;
        GError* error = nullptr;
        const auto app_pid = atspi_accessible_get_process_id(app, &error);
        const bool read = error == nullptr;
        if (error) g_error_free(error);
        if (read && !found && static_cast<std::int32_t>(app_pid) == pid) {
          atspi_accessible_set_cache_mask(app, ATSPI_CACHE_NONE);
          found = std::make_shared<AtspiElement>(app, titles);
          continue;
        }
        g_object_unref(app);
      }
      if (found) return found;
    }
    if (!titles.empty()) return std::make_shared<X11Application>(std::move(titles));
    return nullptr;
  }

 private:
  // On the detection thread, the first time it asks. The accessibility bus is looked for only on
  // an existing session bus: D-Bus would otherwise start one of its own.
  void ensure_started() {
    if (started_) return;
    started_ = true;
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS") && !std::getenv("AT_SPI_BUS_ADDRESS")) return;
    if (atspi_init() > 1) return;
    atspi_set_timeout(kAtspiTimeoutMs, kAtspiTimeoutMs);
    desktop_ = atspi_get_desktop(0);
  }

  bool started_ = false;
  AtspiAccessible* desktop_ = nullptr;
  X11Titles x11_;
};

}  // namespace

std::shared_ptr<Accessibility> make_linux_accessibility() {
  return std::make_shared<LinuxAccessibility>();
}

}  // namespace kelvanto::detect
