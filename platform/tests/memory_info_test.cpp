/*
 * Checks that a test variable overrides the reported memory size when it holds a plain number,
 * zero included, and is ignored when it holds other text.
 */
#include "kelvanto/platform/memory_info.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

namespace kelvanto::platform {
namespace {

TEST(TotalMemory, TheTestVariableStandsInForTheMachine) {
  ::unsetenv(kTestTotalMemoryVariable);
  // Measured with the variable unset, because the rejected values below must fall back to this
  // figure.
  const auto machine = total_memory_bytes();
  EXPECT_GT(machine, 0u);
  struct Case {
    const char* value;
    std::uint64_t bytes;
  };
  const Case cases[] = {{"8589934592", 8589934592u}, {"0", 0u}, {"1", 1u}, {"lots", machine}, {"", machine},
                        {"-1", machine}};
  for (const auto& c : cases) {
    ::setenv(kTestTotalMemoryVariable, c.value, 1);
    EXPECT_EQ(total_memory_bytes(), c.bytes) << c.value;
  }
  ::unsetenv(kTestTotalMemoryVariable);
}

}  // namespace
}  // namespace kelvanto::platform
