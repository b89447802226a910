/*
 * Drives the metrics command through a fake shell and the real dispatcher while a real sampler
 * thread reads the system's process table. The command answers an error before the state is
 * managed, the initial record while the sampler is held back, and the first sample after its
 * release. Ticks are counted under a mutex because they are raised on the sampler's thread.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <future>

#include "kelvanto/app/command_dispatcher.hpp"
#include "kelvanto/app/metrics/sampler.hpp"
#include "kelvanto/base/thread_name.hpp"
#include "kelvanto/shell/fake_shell.hpp"

namespace kelvanto::app {
namespace {

using namespace std::chrono_literals;

class MetricsCommandTest : public ::testing::Test {
 protected:
  MetricsCommandTest() {
    auto table = build_command_table();
    EXPECT_TRUE(table.has_value());
    app.set_command_handler(CommandDispatcher(app, *table, runtime));
    app.listen("metrics:tick", [this](const std::string&) {
      std::lock_guard lock(mutex);
      ++ticks;
      tick_seen.notify_all();
    });
  }
  ~MetricsCommandTest() override {
    runtime->shutdown();
    app.set_command_handler(nullptr);
  }

  shell::Reply call(const std::string& name) {
    auto reply = fake->invoke("main", name, "{}");
    EXPECT_EQ(reply.wait_for(10s), std::future_status::ready) << name;
    return reply.get();
  }

  // The count is checked under the lock before waiting, so a tick that came earlier still counts.
  // Gives false after ten seconds.
  bool wait_for_ticks(int count) {
    std::unique_lock lock(mutex);
    return tick_seen.wait_for(lock, 10s, [&] { return ticks >= count; });
  }

  std::shared_ptr<shell::FakeShell> fake = std::make_shared<shell::FakeShell>();
  shell::AppHandle app{fake};
  std::shared_ptr<TaskRuntime> runtime = std::make_shared<TaskRuntime>(2);
  std::mutex mutex;
  std::condition_variable tick_seen;
  int ticks = 0;
};

bool metrics_thread_named() {
  const auto names = base::registered_thread_names();
  return std::ranges::find(names, "kelvanto-metrics") != names.end();
}

TEST_F(MetricsCommandTest, AnswersTheInitialRecordUntilTheFirstSampleThenThatSample) {
  EXPECT_EQ(call("get_resource_metrics").error(), "application is still starting");

  // The sampler waits for its process table until the initial answer has been checked.
  std::promise<void> release;
  SamplerSetup setup;
  // This has to run on the sampler's thread: called on the test's own thread it would wait for a
  // release that comes further down. The shared future keeps the lambda copyable.
  setup.make_table = [gate = release.get_future().share()] {
    gate.wait();
    return platform::make_system_process_table();
  };
  auto state = std::make_shared<AppState>();
  state->metrics_handle = start_metrics_sampler(app, std::move(setup));
  ASSERT_TRUE(app.manage(state));

  const auto initial = call("get_resource_metrics");
  ASSERT_TRUE(initial.has_value()) << initial.error();
  EXPECT_EQ(initial->dump(), R"({"cpu_pct":0.0,"mem_mb":0,"processes":[],"history":[],"has_data":false,)"
                             R"("poll_interval_ms":3000,"max_samples":600,"cpu_count":)" +
                                 std::to_string(platform::logical_processor_count()) + "}");
  // The name may be registered a little after the start call returns, hence the polling, for about
  // five seconds at most.
  for (int tries = 0; tries < 1000 && !metrics_thread_named(); ++tries) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(metrics_thread_named());

  release.set_value();
  ASSERT_TRUE(wait_for_ticks(1));
  const auto first = call("get_resource_metrics");
  ASSERT_TRUE(first.has_value()) << first.error();
  const auto snapshot = parse_resource_snapshot(first->dump());
  ASSERT_TRUE(snapshot.has_value()) << first->dump();
  // One sample gives one history point, and has_data stays false until there are two.
  EXPECT_EQ(snapshot->history.size(), 1U);
  EXPECT_FALSE(snapshot->has_data);
  std::string comm;
  // The expected name is read from the kernel, which cuts it to 15 characters, so the test
  // binary's file name could differ.
  std::getline(std::ifstream("/proc/self/comm"), comm);
  const auto own =
      std::ranges::find(snapshot->processes, static_cast<std::uint32_t>(::getpid()), &ProcessMetric::pid);
  ASSERT_NE(own, snapshot->processes.end());
  EXPECT_EQ(own->name, comm);
  EXPECT_GT(own->mem_mb, 0U);

  // The tick listener uses the fixture's mutex and counter, so the thread must end before they are
  // destroyed.
  state->metrics_handle->thread.stop_and_join();
}

}  // namespace
}  // namespace kelvanto::app
