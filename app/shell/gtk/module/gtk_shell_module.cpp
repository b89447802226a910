// The module's entry point; everything else in the module is hidden.
#include "kelvanto/shell_gtk/gtk_shell_module.hpp"

extern "C" __attribute__((visibility("default"))) void kelvanto_shell_gtk_create(
    kelvanto::shell_gtk::GtkShellOptions* options, kelvanto::shell_gtk::GtkShellCreated* out) {
  *out = kelvanto::shell_gtk::create_gtk_shell(std::move(*options));
}

// The loader and the module must agree on the entry point's type.
static_assert(std::is_same_v<decltype(&kelvanto_shell_gtk_create), kelvanto::shell_gtk::GtkShellEntryPoint>);
