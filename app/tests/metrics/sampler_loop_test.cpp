// The sampling loop on a made-up clock: no test here waits for real time.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

#include "kelvanto/app/metrics/sampler.hpp"
#include "kelvanto/platform/child_process.hpp"
#include "kelvanto/platform/fake_process_table.hpp"
#include "kelvanto/shell/fake_shell.hpp"

namespace kelvanto::app {
namespace {

using namespace std::chrono_literals;
using platform::ProcessId;

constexpr std::uint64_t kStartWallMs = 1'700'000'000'000;

// Sorted by pid because a snapshot lists its processes by load, which would make comparisons
// depend on the figures.
std::vector<ProcessId> pids_of(const ResourceSnapshot& snapshot) {
  std::vector<ProcessId> pids;
  for (const auto& p : snapshot.processes) pids.push_back(p.pid);
  std::ranges::sort(pids);
  return pids;
}

bool lists(const ResourceSnapshot& snapshot, ProcessId pid) {
  return std::ranges::any_of(snapshot.processes, [pid](const ProcessMetric& p) { return p.pid == pid; });
}

// Hands the sampler the fixture's table while the fixture keeps it for inspection.
class BorrowedTable final : public platform::ProcessTable {
 public:
  explicit BorrowedTable(platform::ProcessTable& table) : table_(table) {}
  void refresh_all() override { table_.refresh_all(); }
  void refresh(std::span<const ProcessId> pids) override { table_.refresh(pids); }
  const platform::ProcessMap& processes() const override { return table_.processes(); }

 private:
  // Not owned: the sampler destroys its wrapper when the loop returns, and the fixture can still
  // read the refresh counts.
  platform::ProcessTable& table_;
};

// Runs the loop on the test's own thread. The sleep hook moves the clock instead of waiting, and
// the tick listener sets the stop flag once enough samples have gone out, which is what ends a
// run.
class SamplerLoopTest : public ::testing::Test {
 protected:
  SamplerLoopTest() {
    app.listen("metrics:tick", [this](const std::string& payload) {
      const auto parsed = parse_resource_snapshot(payload);
      EXPECT_TRUE(parsed.has_value()) << payload;
      ticks.push_back(parsed.value_or(ResourceSnapshot{}));
      // Called with the 1-based number of the tick just stored and before the stop check, so a
      // change made here is first seen by the next sample.
      if (on_tick) on_tick(ticks.size());
      if (ticks.size() >= wanted) stop.store(true);
    });
  }

  SamplerSetup setup() {
    SamplerSetup s;
    s.make_table = [this]() -> std::unique_ptr<platform::ProcessTable> {
      if (real_table) return platform::make_system_process_table();
      return std::make_unique<BorrowedTable>(*table);
    };
    s.now = [this] { return now; };
    s.sleep = [this](std::chrono::steady_clock::duration d) {
      sleeps.push_back(d);
      // Time moves just here and where a test's callback adds to it, so sample times are exact.
      now += d;
      if (on_sleep) on_sleep(sleeps.size());
    };
    // Wall time follows the made-up clock: 3 s after the start it reads kStartWallMs + 3000.
    s.wall_ms = [this] { return kStartWallMs + static_cast<std::uint64_t>((now - start) / 1ms); };
    s.own_pid = real_table ? static_cast<ProcessId>(::getpid()) : ProcessId{100};
    return s;
  }

  // Samples until `samples` ticks have gone out (or the loop ends by itself).
  void run(std::size_t samples, std::uint32_t cpu_count = 4) {
    wanted = samples;
    sample_process_metrics(app.weak(), stop, record, cpu_count, setup());
  }

  // Milliseconds after the start at which the sample was taken.
  static std::uint64_t taken_at(const ResourceSnapshot& snapshot) {
    return snapshot.history.back().ts_ms - kStartWallMs;
  }

  std::shared_ptr<shell::FakeShell> fake = std::make_shared<shell::FakeShell>();
  shell::AppHandle app{fake};
  std::unique_ptr<platform::FakeProcessTable> table = std::make_unique<platform::FakeProcessTable>();
  bool real_table = false;
  const std::chrono::steady_clock::time_point start = std::chrono::steady_clock::time_point{} + 1h;
  std::chrono::steady_clock::time_point now = start;
  std::vector<std::chrono::steady_clock::duration> sleeps;
  std::vector<ResourceSnapshot> ticks;
  std::size_t wanted = 0;
  std::function<void(std::size_t)> on_tick;
  std::function<void(std::size_t)> on_sleep;
  // Nothing in the fixture clears this flag, so after a run it is still set.
  std::atomic<bool> stop{false};
  MetricsRecord record;
};

TEST_F(SamplerLoopTest, SamplesEveryPeriodInShortSleepsAndKeepsTheNewest600Points) {
  // 10 percent of one processor shared over four gives the 2.5 expected below, and 100 << 20 bytes
  // are 100 MiB.
  table->set_process({100, 1, "kelvanto", 10, 100 << 20});
  run(602);
  ASSERT_EQ(ticks.size(), 602U);
  EXPECT_EQ(ticks[0].history.size(), 1U);
  EXPECT_FALSE(ticks[0].has_data);
  EXPECT_EQ(taken_at(ticks[0]), 0U);
  EXPECT_EQ(ticks[1].history.size(), 2U);
  EXPECT_TRUE(ticks[1].has_data);
  EXPECT_EQ(taken_at(ticks[1]), 3000U);
  EXPECT_TRUE(std::ranges::all_of(sleeps, [](auto d) { return d > 0ms && d <= 250ms; }));

  const auto& last = ticks.back();
  ASSERT_EQ(last.history.size(), 600U);
  // The 602 samples are taken at 0, 3000, up to 601 * 3000 ms. Keeping 600 leaves numbers 2 to
  // 601.
  EXPECT_EQ(last.history.front().ts_ms - kStartWallMs, 2 * 3000U);  // the two oldest slid out
  EXPECT_EQ(taken_at(last), 601 * 3000U);
  EXPECT_EQ(last.cpu_pct, 2.5f);
  EXPECT_EQ(last.mem_mb, 100U);
  EXPECT_EQ(last.poll_interval_ms, 3000U);
  EXPECT_EQ(last.max_samples, 600U);
  EXPECT_EQ(last.cpu_count, 4U);
  // The shared record holds what went out last.
  EXPECT_EQ(write_resource_snapshot(metrics_snapshot(record)), write_resource_snapshot(last));
}

TEST_F(SamplerLoopTest, FindsNewDescendantsAtTheNextRebuildAndDropsEndedOnesAtOnce) {
  table->set_process({100, 1, "kelvanto", 0, 0});
  table->set_process({400, 1, "unrelated", 0, 0});
  on_tick = [this](std::size_t tick) {
    if (tick == 1) {
      table->set_process({300, 100, "companion", 0, 0});
      table->set_process({250, 300, "grandchild", 0, 0});  // listed before its parent
    }
    // Ended after the eleventh sample was sent, so that one still lists 300 and the twelfth must
    // not.
    if (tick == 11) table->end_process(300);
  };
  run(13);
  ASSERT_EQ(ticks.size(), 13U);
  // Rebuilt at the first sample, then at the first one 30 s or more after it: the eleventh.
  EXPECT_EQ(pids_of(ticks[9]), (std::vector<ProcessId>{100}));
  // The tenth sample is at 27,000 ms, too early for a rebuild; the eleventh is at 30,000. 250
  // belongs to the tree only through 300, so one pass in pid order would miss it.
  EXPECT_EQ(pids_of(ticks[10]), (std::vector<ProcessId>{100, 250, 300}));
  EXPECT_EQ(taken_at(ticks[10]), 30'000U);
  // 250 stays although its parent has ended: the tracked set is worked out again at a rebuild, not
  // at each sample.
  EXPECT_EQ(pids_of(ticks[11]), (std::vector<ProcessId>{100, 250}));
  // The start, the first sample and the rebuild; each sample refreshes only the tracked ones.
  EXPECT_EQ(table->full_refreshes(), 3U);
  // The ended 300 is still asked for, since it leaves the tracked set at the next rebuild, but the
  // table no longer has it to list.
  EXPECT_EQ(table->figure_refreshes().back(), (std::vector<ProcessId>{100, 250, 300}));
}

TEST_F(SamplerLoopTest, ALateSampleIsFollowedOnePeriodAfterItWithoutCatchingUp) {
  table->set_process({100, 1, "kelvanto", 0, 0});
  on_tick = [this](std::size_t tick) {
    // The clock jumps from 3000 to 10,000 ms, past the sample due at 6000. The third is taken at
    // once and the fourth at 13,000, with no extra samples for the missed periods.
    if (tick == 2) now += 7s;  // this sample took long
  };
  run(4);
  std::vector<std::uint64_t> times;
  for (const auto& t : ticks) times.push_back(taken_at(t));
  EXPECT_EQ(times, (std::vector<std::uint64_t>{0, 3000, 10'000, 13'000}));
}

TEST_F(SamplerLoopTest, StopIsNoticedAfterEachSleepSliceAndBeforeTheFirstSample) {
  table->set_process({100, 1, "kelvanto", 0, 0});
  on_sleep = [this](std::size_t slept) {
    // Three slices of at most 250 ms cover 750 ms, well short of the period, so there is just the
    // first sample.
    if (slept == 3) stop.store(true);
  };
  run(100);
  EXPECT_EQ(ticks.size(), 1U);
  EXPECT_EQ(sleeps.size(), 3U);

  // Already stopped at the start: nothing sampled, the record keeps its initial value.
  ticks.clear();
  MetricsRecord untouched;
  // The stop flag is still set from the run above.
  sample_process_metrics(app.weak(), stop, untouched, 4, setup());
  EXPECT_TRUE(ticks.empty());
  EXPECT_TRUE(metrics_snapshot(untouched).history.empty());
}

TEST_F(SamplerLoopTest, WithTheApplicationGoneSamplesStillReachTheRecord) {
  table->set_process({100, 1, "kelvanto", 0, 0});
  // The handle is a temporary, so the weak reference has already expired when the loop starts.
  const auto gone = shell::AppHandle(std::make_shared<shell::FakeShell>()).weak();
  on_sleep = [this](std::size_t) { stop.store(true); };
  sample_process_metrics(gone, stop, record, 4, setup());
  EXPECT_EQ(metrics_snapshot(record).history.size(), 1U);
}

// The made-up clock lets the 30 s rebuild come round without waiting. The child starts after the
// first sample, is found at the eleventh, and is ended right after it, so the twelfth has dropped
// it.
TEST_F(SamplerLoopTest, FollowsAChildOfThisProcessOnTheRealProcessTable) {
  real_table = true;
  std::optional<platform::ChildProcess> child;
  ProcessId child_pid = 0;
  on_tick = [&](std::size_t tick) {
    if (tick == 1) {
      child.emplace("companion");
      child_pid = child->pid();
    }
    if (tick == 11) child->end();
  };
  run(12, platform::logical_processor_count());
  ASSERT_EQ(ticks.size(), 12U);
  const auto own = static_cast<ProcessId>(::getpid());
  EXPECT_TRUE(std::ranges::all_of(ticks, [own](const auto& t) { return lists(t, own); }));
  EXPECT_GT(ticks[0].mem_mb, 0U);
  EXPECT_FALSE(lists(ticks[9], child_pid));
  ASSERT_TRUE(lists(ticks[10], child_pid));
  const auto entry = std::ranges::find(ticks[10].processes, child_pid, &ProcessMetric::pid);
  EXPECT_EQ(entry->name, "companion");
  EXPECT_FALSE(lists(ticks[11], child_pid));
}

}  // namespace
}  // namespace kelvanto::app
