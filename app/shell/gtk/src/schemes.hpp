#pragma once

#include <webkit2/webkit2.h>

#include "kelvanto/shell_gtk/gtk_shell.hpp"

namespace kelvanto::shell_gtk {

// Serves the packaged pages on "kelvanto:" (with the content security policy) and recordings on "asset:".
// `pages` must outlive the context.
void register_schemes(WebKitWebContext* context, const PageLookup* pages);

}  // namespace kelvanto::shell_gtk
