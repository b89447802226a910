/*
 * Starts the program: parses the options, sets up logging, picks a shell and hands both to
 * run_app, whose result is the exit code. The headless option, or a build without GTK, gives the
 * fake shell; otherwise the GTK shell is loaded and can fail.
 */
#include <fmt/format.h>

#include <cstdio>
#include <span>

#include "kelvanto/app/bridge/front_end.hpp"
#include "kelvanto/app/run_app.hpp"
#include "kelvanto/base/log.hpp"
#include "kelvanto/shell/app_config.hpp"
#include "kelvanto/shell/fake_shell.hpp"
#ifdef KELVANTO_HAVE_GTK_SHELL
#include "kelvanto/shell_gtk/gtk_shell_module.hpp"
#endif

namespace {

using namespace kelvanto;

std::expected<std::shared_ptr<shell::Shell>, std::string> make_shell(const app::ProgramOptions& options) {
  if (options.headless) return std::make_shared<shell::FakeShell>();
#ifdef KELVANTO_HAVE_GTK_SHELL
  shell_gtk::GtkShellOptions gtk;
  gtk.pages = [](std::string_view path) -> std::optional<shell_gtk::PageFile> {
    // Pages come from the front-end assets; an unknown path gives an empty result, not an error.
    auto asset = app::find_front_end_asset(path);
    if (!asset) return std::nullopt;
    return shell_gtk::PageFile{std::move(asset->bytes), std::move(asset->mime)};
  };
  gtk.windows = {shell::main_window_options()};
  gtk.application_id = std::string(shell::kIdentifier);
  return shell_gtk::load_gtk_shell(std::move(gtk));
#else
  // A build without the desktop backend runs on the headless shell.
  return std::make_shared<shell::FakeShell>();
#endif
}

}  // namespace

int main(int argc, char** argv) {
  // Skips the program name, so argc must be at least 1.
  const auto options = app::parse_program_options(std::span<const char* const>(argv + 1, argc - 1));
  if (!options) {
    fmt::print(stderr, "{}\n{}\n", options.error(), app::kUsage);
    // Exit code 2 stands for wrong usage, while a shell that cannot be built gives 1.
    return 2;
  }
  // Help is answered before logging or any shell is set up.
  if (options->help) {
    fmt::print("{}", app::kHelp);
    return 0;
  }
  base::log::init_from_env();
  auto shell = make_shell(*options);
  if (!shell) {
    fmt::print(stderr, "error while building kelvanto: {}\n", shell.error());
    return 1;
  }
  return app::run_app(std::move(*shell), *options);
}
