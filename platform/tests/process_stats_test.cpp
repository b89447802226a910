#include "kelvanto/platform/process_stats.hpp"

#include <gtest/gtest.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <fstream>
#include <string>

#include "kelvanto/platform/child_process.hpp"

namespace kelvanto::platform {
namespace {

ProcessId own_pid() {
  return static_cast<ProcessId>(::getpid());
}

double own_cpu_seconds() {
  timespec now{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

TEST(ProcfsProcessTable, ReadsTheOwnProcessAndMeasuresProcessorUseBetweenRefreshes) {
  EXPECT_GE(logical_processor_count(), 1U);
  auto table = make_system_process_table();
  table->refresh_all();
  const auto* self = table->find(own_pid());
  ASSERT_NE(self, nullptr);
  EXPECT_EQ(self->parent, static_cast<ProcessId>(::getppid()));
  std::string comm;
  std::getline(std::ifstream("/proc/self/comm"), comm);
  EXPECT_EQ(self->name, comm);
  // A full pass gives no figures; the first figures refresh only sets the starting point.
  EXPECT_EQ(self->resident_bytes, 0U);
  const std::array pids{own_pid()};
  table->refresh(pids);
  self = table->find(own_pid());
  ASSERT_NE(self, nullptr);
  EXPECT_EQ(self->cpu_percent, 0.0f);
  EXPECT_GT(self->resident_bytes, 1U << 20);

  // Busy for a tenth of a second of our own processor time: at least ten clock ticks.
  const double start = own_cpu_seconds();
  volatile std::uint64_t spin = 0;
  while (own_cpu_seconds() - start < 0.12) spin = spin + 1;
  table->refresh(pids);
  EXPECT_GT(table->find(own_pid())->cpu_percent, 0.0f);
  // A full pass keeps the figures it did not read.
  const auto before = *table->find(own_pid());
  table->refresh_all();
  EXPECT_EQ(table->find(own_pid())->cpu_percent, before.cpu_percent);
  EXPECT_EQ(table->find(own_pid())->resident_bytes, before.resident_bytes);
}

TEST(ProcfsProcessTable, FindsAChildWithAnAwkwardNameAndDropsItOnceItHasEnded) {
  // Parentheses and spaces inside the name, and a byte that is not UTF-8.
  ChildProcess child("a) b (c\xff");
  auto table = make_system_process_table();
  table->refresh_all();
  const auto* found = table->find(child.pid());
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->parent, own_pid());
  EXPECT_EQ(found->name, "a) b (c\xef\xbf\xbd");
  const std::array pids{child.pid()};
  table->refresh(pids);
  ASSERT_NE(table->find(child.pid()), nullptr);
  EXPECT_GT(table->find(child.pid())->resident_bytes, 0U);

  child.end();
  table->refresh(pids);
  EXPECT_EQ(table->find(child.pid()), nullptr);
  table->refresh_all();
  EXPECT_EQ(table->find(child.pid()), nullptr);
  EXPECT_NE(table->find(own_pid()), nullptr);
}

}  // namespace
}  // namespace kelvanto::platform
