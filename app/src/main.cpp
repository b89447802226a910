#include <fmt/format.h>

#include <cstdio>
#include <span>

#include "kelvanto/app/run_app.hpp"
#include "kelvanto/base/log.hpp"
#include "kelvanto/shell/fake_shell.hpp"

int main(int argc, char** argv) {
  using namespace kelvanto;
  const auto options = app::parse_program_options(std::span<const char* const>(argv + 1, argc - 1));
  if (!options) {
    fmt::print(stderr, "{}\n{}\n", options.error(), app::kUsage);
    return 2;
  }
  base::log::init_from_env();
  // Until the desktop backend is linked in, the program runs on the headless shell either way.
  return app::run_app(std::make_shared<shell::FakeShell>(), *options);
}
