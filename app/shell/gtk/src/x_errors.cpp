#include "x_errors.hpp"

#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

namespace kelvanto::shell_gtk {
namespace {

XErrorHandler gdk_handler = nullptr;

int log_and_pass_on(Display* display, XErrorEvent* error) {
  char text[128] = {};
  XGetErrorText(display, error->error_code, text, sizeof text - 1);
  g_warning("X error %s (request %d.%d) on resource 0x%lx; going on", text, error->request_code,
            error->minor_code, error->resourceid);
  // GDK records the error for a trap of its own; the one pushed below keeps it from exiting.
  return gdk_handler ? gdk_handler(display, error) : 0;
}

}  // namespace

void survive_x_errors() {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr || !GDK_IS_X11_DISPLAY(display) || gdk_handler != nullptr) return;
  gdk_handler = XSetErrorHandler(log_and_pass_on);
  // A trap that is never popped: errors outside GDK's own traps land in it instead of ending
  // the process. Traps pushed later still come first, so their callers get their errors.
  gdk_x11_display_error_trap_push(display);
}

}  // namespace kelvanto::shell_gtk
