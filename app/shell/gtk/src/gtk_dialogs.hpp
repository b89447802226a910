#pragma once

#include <memory>

#include "kelvanto/shell/dialogs.hpp"
#include "kelvanto/shell/shell.hpp"

namespace kelvanto::shell_gtk {

// The dialogs of the GTK shell; `shell` must outlive them (it owns them as managed state).
std::shared_ptr<shell::Dialogs> make_gtk_dialogs(shell::Shell& shell);

}  // namespace kelvanto::shell_gtk
