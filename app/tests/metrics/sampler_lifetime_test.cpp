#include <gtest/gtest.h>

#include <future>

#include "kelvanto/app/metrics/sampler.hpp"
#include "kelvanto/platform/fake_process_table.hpp"
#include "kelvanto/shell/fake_shell.hpp"

namespace kelvanto::app {
namespace {

using namespace std::chrono_literals;

// While an event goes out the sampler holds the application; when everyone else lets go of it
// meanwhile, the sampler ends up dropping the state that owns its own handle.
TEST(SamplerLifetime, TheSamplerMayDropTheLastReferenceToTheApplication) {
  auto fake = std::make_shared<shell::FakeShell>();
  std::weak_ptr<shell::FakeShell> watch = fake;
  std::promise<void> in_emit, others_gone;
  auto gone = others_gone.get_future().share();
  {
    shell::AppHandle app(std::move(fake));
    app.listen("metrics:tick", [&in_emit, gone, first = std::make_shared<bool>(true)](const std::string&) {
      if (!std::exchange(*first, false)) return;
      in_emit.set_value();
      gone.wait();
    });
    SamplerSetup setup;
    setup.make_table = [] {
      auto table = std::make_unique<platform::FakeProcessTable>();
      table->set_process({100, 1, "kelvanto", 0, 0});
      return table;
    };
    setup.own_pid = 100;
    auto state = std::make_shared<AppState>();
    state->metrics_handle = start_metrics_sampler(app, std::move(setup));
    ASSERT_TRUE(app.manage(std::move(state)));
    in_emit.get_future().wait();
  }
  others_gone.set_value();
  for (int tries = 0; tries < 2000 && !watch.expired(); ++tries) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace kelvanto::app
