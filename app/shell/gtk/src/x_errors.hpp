#pragma once

namespace kelvanto::shell_gtk {

// Another X client may destroy one of our windows (a session tool, a compositor that crashed).
// GTK then forgets the window, but requests already made on it fail with BadWindow or
// BadDrawable, and GDK ends the process on an X error nobody trapped. Once installed, every X
// error is logged as a warning and the program goes on; GDK's own traps still see their errors.
// Does nothing on a display that is not X11. Call once, after GTK is initialised.
void survive_x_errors();

}  // namespace kelvanto::shell_gtk
