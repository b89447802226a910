#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "kelvanto/app/metrics/sampler.hpp"
#include "kelvanto/platform/fake_process_table.hpp"

namespace kelvanto::app {
namespace {

using platform::ProcessStats;

// A sampler state over a made-up process tree whose root is process 100.
class TakeSampleTest : public ::testing::Test {
 protected:
  TakeSampleTest() {
    auto table = std::make_unique<platform::FakeProcessTable>();
    fake = table.get();
    state.own_pid = 100;
    state.table = std::move(table);
  }

  // Puts the processes into the system, tracks them all and takes a sample.
  ResourceSnapshot sample(const std::vector<ProcessStats>& processes, std::uint32_t cpu_count = 8) {
    state.tracked.clear();
    for (const auto& p : processes) {
      fake->set_process(p);
      state.tracked.push_back(p.pid);
    }
    fake->refresh(state.tracked);
    return take_sample(state, cpu_count, 1'700'000'000'000);
  }

  platform::FakeProcessTable* fake = nullptr;
  SamplerState state;
};

TEST_F(TakeSampleTest, RoundsMemoryToTheNearestMiBWithHalvesUp) {
  struct Case {
    std::uint64_t bytes;
    std::uint32_t mem_mb;
  };
  for (const auto& c :
       {Case{0, 0}, Case{524'287, 0}, Case{524'288, 1}, Case{1'572'863, 1}, Case{1'572'864, 2},
        Case{std::numeric_limits<std::uint64_t>::max(), std::numeric_limits<std::uint32_t>::max()}}) {
    const auto s = sample({{100, std::nullopt, "kelvanto", 0, c.bytes}});
    ASSERT_EQ(s.processes.size(), 1U);
    EXPECT_EQ(s.processes[0].mem_mb, c.mem_mb) << c.bytes;
    EXPECT_EQ(s.mem_mb, c.mem_mb) << c.bytes;
  }
}

TEST_F(TakeSampleTest, SharesOfTheMachineAreNeverNegativeOrUndefined) {
  struct Case {
    float percent_of_one;
    std::uint32_t cpu_count;
    float cpu_pct;
  };
  for (const auto& c : {Case{150, 8, 18.75f}, Case{250, 1, 250}, Case{-5, 4, 0}, Case{NAN, 4, 0}}) {
    const auto s = sample({{100, std::nullopt, "kelvanto", c.percent_of_one, 0}}, c.cpu_count);
    EXPECT_EQ(s.processes[0].cpu_pct, c.cpu_pct) << c.percent_of_one;
    EXPECT_EQ(s.cpu_pct, c.cpu_pct) << c.percent_of_one;
    EXPECT_EQ(s.cpu_count, c.cpu_count);
  }
}

TEST_F(TakeSampleTest, ListsBusiestFirstThenLargestAndTotalsWhatIsStillThere) {
  const auto s = sample({
      {100, std::nullopt, "kelvanto", 8, 1'572'863},  // 1 MiB
      {101, 100, "helper-a", 8, 1'572'864},           // same share, 2 MiB: goes first
      {102, 100, "helper-b", 40, 0},
      {103, 101, "helper-c", 8, 1'572'864},  // equal to 101 in both: stays after it
      {104, 100, "broken", NAN, 1'048'576},
  });
  std::vector<std::uint32_t> order;
  for (const auto& p : s.processes) order.push_back(p.pid);
  EXPECT_EQ(order, (std::vector<std::uint32_t>{102, 101, 103, 100, 104}));
  EXPECT_EQ(s.processes[0].cpu_pct, 5.0f);
  EXPECT_EQ(s.processes[0].name, "helper-b");
  // An undefined figure counts as idle in the total instead of wiping it out.
  EXPECT_EQ(s.cpu_pct, 8.0f);
  EXPECT_EQ(s.mem_mb, 5U);  // the total is rounded once, from the bytes

  // A process that ended is left out of the list and the totals.
  fake->end_process(102);
  fake->refresh(state.tracked);
  const auto after = take_sample(state, 8, 1'700'000'003'000);
  EXPECT_EQ(after.processes.size(), 4U);
  EXPECT_EQ(after.cpu_pct, 3.0f);
}

}  // namespace
}  // namespace kelvanto::app
