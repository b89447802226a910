#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvanto::detect {

// One element of an application's accessible tree. Attribute names are the ones the probes use:
// "AXTitle", "AXRole" (texts), "AXMenuBar" (an element), "AXChildren", "AXWindows" (lists).
class AxElement {
 public:
  virtual ~AxElement() = default;

  // None when missing, unreadable or not a text.
  virtual std::optional<std::string> string_attribute(std::string_view name) = 0;
  // Null when missing or unreadable.
  virtual std::shared_ptr<AxElement> element_attribute(std::string_view name) = 0;
  // None when missing or unreadable; a null entry stands for an element that could not be had.
  virtual std::optional<std::vector<std::shared_ptr<AxElement>>> list_attribute(std::string_view name) = 0;
};

// Reading other applications' menus and windows. Used on the detection thread only; calls are
// synchronous and bounded by the backend's own time-out.
class Accessibility {
 public:
  virtual ~Accessibility() = default;

  // Whether the tree can be read at all; asked once when the loop starts.
  virtual bool is_trusted() = 0;
  // Null when the process has no accessible application.
  virtual std::shared_ptr<AxElement> application(std::int32_t pid) = 0;
  // The accessible applications of these processes, in their order, those without one left out:
  // one application may run in many processes (a browser's, an Electron app's, two instances).
  virtual std::vector<std::shared_ptr<AxElement>> applications(const std::vector<std::int32_t>& pids) {
    std::vector<std::shared_ptr<AxElement>> found;
    for (const auto pid : pids) {
      if (auto app = application(pid)) found.push_back(std::move(app));
    }
    return found;
  }
};

}  // namespace kelvanto::detect
