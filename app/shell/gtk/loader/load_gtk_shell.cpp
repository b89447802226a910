/*
 * Bridges the program to the separately built GTK module: finds the module beside the executable,
 * looks up its entry point, and lets that build the shell, with failures at each step turned into
 * a message for the caller.
 */
#include <dlfcn.h>
#include <fmt/format.h>

#include "kelvanto/platform/subprocess.hpp"
#include "kelvanto/shell_gtk/gtk_shell_module.hpp"

namespace kelvanto::shell_gtk {
namespace {

std::expected<GtkShellEntryPoint, std::string> load_entry_point() {
  const auto program = platform::current_executable_path();
  if (!program) return std::unexpected(std::string("the program's own folder is unknown"));
  const auto path = program->parent_path() / kGtkShellModule;
  // Never unloaded: GTK's types and the shell's code live until the process ends.
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    return std::unexpected(fmt::format("load {}: {}", path.string(), why != nullptr ? why : "unknown error"));
  }
  // The cast is unchecked here, so the symbol's signature has to stay in step with
  // GtkShellEntryPoint.
  auto* entry = reinterpret_cast<GtkShellEntryPoint>(::dlsym(handle, kGtkShellEntryPoint));
  if (entry == nullptr)
    return std::unexpected(fmt::format("{} has no {}", path.string(), kGtkShellEntryPoint));
  return entry;
}

}  // namespace

std::expected<std::shared_ptr<shell::Shell>, std::string> load_gtk_shell(GtkShellOptions options) {
  const auto entry = load_entry_point();
  if (!entry) return std::unexpected(entry.error());
  // The entry point returns nothing and assigns its result here, so the variable needs some value
  // first; an error stands in until then.
  GtkShellCreated created = std::unexpected(shell::Error::no_display);
  (*entry)(&options, &created);
  if (!created) return std::unexpected(std::string(shell::message(created.error())));
  return std::move(*created);
}

}  // namespace kelvanto::shell_gtk
