#pragma once

// The GTK shell ships as a module beside the program, loaded only when a window is to be shown: a
// headless start then maps none of GTK, WebKitGTK and the indicator libraries, whose symbol lookups
// would cost it more than the rest of its start. The module leaves the `kelvanto::shell` code to the
// program, which exports it, so the shell's base class and its logging exist once in the process.

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "kelvanto/shell/shell.hpp"
#include "kelvanto/shell_gtk/gtk_shell.hpp"

namespace kelvanto::shell_gtk {

// The module's file name, beside the running program.
inline constexpr std::string_view kGtkShellModule = "kelvanto-shell-gtk.so";
// Its one exported symbol, of type `GtkShellEntryPoint`.
inline constexpr const char* kGtkShellEntryPoint = "kelvanto_shell_gtk_create";

using GtkShellCreated = std::expected<std::shared_ptr<shell::Shell>, shell::Error>;
// Builds the shell as `create_gtk_shell` does, taking the options from `options`, into `out`.
using GtkShellEntryPoint = void (*)(GtkShellOptions* options, GtkShellCreated* out);

// Loads the module beside the running program (it stays loaded) and builds the shell with it.
// The error names the module and why it could not be loaded, or the shell's own error message.
std::expected<std::shared_ptr<shell::Shell>, std::string> load_gtk_shell(GtkShellOptions options);

}  // namespace kelvanto::shell_gtk
