#pragma once

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// A second X client, as another program on the same display sees our windows.
namespace kelvanto::shell_gtk::testing {

// Windows come and go while the probe looks at them; an error about one that is gone must not end
// the test process (Xlib's default handler exits). The previous handler comes back afterwards.
class IgnoredXErrors {
 public:
  explicit IgnoredXErrors(Display* display) : display_(display) {
    XSync(display_, False);
    previous_ = XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  }
  ~IgnoredXErrors() {
    XSync(display_, False);
    XSetErrorHandler(previous_);
  }
  IgnoredXErrors(const IgnoredXErrors&) = delete;
  IgnoredXErrors& operator=(const IgnoredXErrors&) = delete;

 private:
  Display* display_;
  XErrorHandler previous_ = nullptr;
};

class X11Probe {
 public:
  X11Probe() : display_(XOpenDisplay(nullptr)) {}
  ~X11Probe() {
    if (display_) XCloseDisplay(display_);
  }
  X11Probe(const X11Probe&) = delete;
  X11Probe& operator=(const X11Probe&) = delete;

  bool connected() const { return display_ != nullptr; }

  // Mapped top-level windows whose WM_NAME is `title`.
  std::vector<Window> windows_titled(const std::string& title) const {
    std::vector<Window> found;
    const IgnoredXErrors ignored(display_);
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display_, DefaultRootWindow(display_), &root, &parent, &children, &count)) return found;
    for (unsigned i = 0; i < count; ++i) {
      XWindowAttributes attributes{};
      if (!XGetWindowAttributes(display_, children[i], &attributes) || attributes.map_state != IsViewable)
        continue;
      char* name = nullptr;
      if (XFetchName(display_, children[i], &name) && name) {
        if (title == name) found.push_back(children[i]);
        XFree(name);
      }
    }
    if (children) XFree(children);
    return found;
  }

  std::optional<std::pair<int, int>> size(Window window) const {
    const IgnoredXErrors ignored(display_);
    XWindowAttributes attributes{};
    if (!XGetWindowAttributes(display_, window, &attributes)) return std::nullopt;
    return std::pair{attributes.width, attributes.height};
  }

  // The _NET_WM_ICON cardinals: width, height, then the ARGB pixels, for each size given.
  std::vector<unsigned long> net_wm_icon(Window window) const {
    Atom type = 0;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    std::vector<unsigned long> values;
    const IgnoredXErrors ignored(display_);
    const Atom atom = XInternAtom(display_, "_NET_WM_ICON", False);
    if (XGetWindowProperty(display_, window, atom, 0, 1 << 20, False, XA_CARDINAL, &type, &format, &items,
                           &after, &data) == Success &&
        data) {
      const auto* cardinals = reinterpret_cast<const unsigned long*>(data);
      values.assign(cardinals, cardinals + items);
      XFree(data);
    }
    return values;
  }

  void destroy(Window window) const {
    XDestroyWindow(display_, window);
    XSync(display_, False);
  }

  // What a window manager sends when the user clicks the close button.
  void request_close(Window window) const {
    // The window may be gone already.
    const IgnoredXErrors ignored(display_);
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display_, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display_, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display_, window, False, NoEventMask, &event);
    XSync(display_, False);
  }

 private:
  Display* display_;
};

}  // namespace kelvanto::shell_gtk::testing
