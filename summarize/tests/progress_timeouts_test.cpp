/*
 * Checks two small text readers: the recogniser of progress lines, and the readers that turn an
 * environment value into a number of seconds. The time-outs are tested mostly through their _from
 * forms, which take the value directly; one last test sets the real variables and clears them
 * again.
 */
#include <gtest/gtest.h>

#include "kelvanto/summarize/progress.hpp"
#include "kelvanto/summarize/timeouts.hpp"

namespace kelvanto::summarize {
namespace {

using std::chrono::seconds;
using Progress = std::optional<std::pair<std::uint64_t, std::uint64_t>>;

TEST(ProgressLine, Recognition) {
  struct Case {
    std::string line;
    Progress result;
  };
  // Exactly one space must follow the marker, while further spaces are accepted between the
  // numbers and around the line. A plus sign is allowed, a minus sign is not. 18446744073709551615
  // is the largest 64-bit value, and one more refuses the whole line. The two numbers are not
  // compared, so 12 and 0 pass.
  const Case cases[] = {
      {"@@KVPROG 3 10", std::pair{3u, 10u}},
      {"  @@KVPROG 3 10 \n", std::pair{3u, 10u}},
      {"@@KVPROG 3  10", std::pair{3u, 10u}},
      {"@@KVPROG 3 10  ", std::pair{3u, 10u}},
      {"@@KVPROG +3 +10", std::pair{3u, 10u}},
      {"@@KVPROG 12 0", std::pair{12u, 0u}},
      {"@@KVPROG 18446744073709551615 1", std::pair{18446744073709551615u, 1u}},
      {"@@KVPROG 18446744073709551616 1", std::nullopt},
      {"@@KVPROG  3 10", std::nullopt},
      {"@@KVPROG 3 10 x", std::nullopt},
      {"@@KVPROG -1 10", std::nullopt},
      {"@@KVPROG + 10", std::nullopt},
      {"@@KVPROG 3", std::nullopt},
      {"@@KVPROG", std::nullopt},
      {"@@KVPROG\t3 10", std::nullopt},
      {"@@KVPROGX3 10", std::nullopt},
      {"loading model", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_progress_line(c.line), c.result) << c.line;
}

TEST(Timeouts, ThreeReadersReadZeroDifferently) {
  struct Case {
    const char* value;
    std::optional<seconds> summary;
    std::optional<seconds> chat;
    seconds lane;
  };
  // For the summary only the exact text "0" gives no value, while chat also takes "00" and "+0"
  // that way; the lane wait goes back to 10 seconds for all three. Negative, overflowing and
  // unreadable texts give the defaults.
  const Case cases[] = {
      {nullptr, seconds(600), seconds(120), seconds(10)},
      {"0", std::nullopt, std::nullopt, seconds(10)},
      {"00", seconds(600), std::nullopt, seconds(10)},
      {"+0", seconds(600), std::nullopt, seconds(10)},
      {"-5", seconds(600), seconds(120), seconds(10)},
      {"abc", seconds(600), seconds(120), seconds(10)},
      {"", seconds(600), seconds(120), seconds(10)},
      {"+", seconds(600), seconds(120), seconds(10)},
      {" 45 ", seconds(45), seconds(45), seconds(45)},
      {"+7", seconds(7), seconds(7), seconds(7)},
      {"1234567890123456789012345", seconds(600), seconds(120), seconds(10)},
      {"\xff", seconds(600), seconds(120), seconds(10)},
  };
  for (const auto& c : cases) {
    // A std::string cannot be built from a null pointer, so the unset case needs its own label.
    const std::string label = c.value ? c.value : "(unset)";
    EXPECT_EQ(summary_ipc_timeout_from(c.value), c.summary) << label;
    EXPECT_EQ(chat_ipc_timeout_from(c.value), c.chat) << label;
    EXPECT_EQ(chat_lane_wait_from(c.value), c.lane) << label;
  }
}

TEST(Timeouts, ReadTheirVariables) {
  ::setenv("KELVANTO_SUMMARIZE_IPC_TIMEOUT_SECS", "0", 1);
  ::setenv("KELVANTO_CHAT_IPC_TIMEOUT_SECS", "5", 1);
  ::setenv("KELVANTO_CHAT_LANE_WAIT_SECS", "3", 1);
  // Three different values show that each reader looks at its own variable.
  EXPECT_EQ(summary_ipc_timeout(), std::nullopt);
  EXPECT_EQ(chat_ipc_timeout(), seconds(5));
  EXPECT_EQ(chat_lane_wait(), seconds(3));
  ::unsetenv("KELVANTO_SUMMARIZE_IPC_TIMEOUT_SECS");
  ::unsetenv("KELVANTO_CHAT_IPC_TIMEOUT_SECS");
  ::unsetenv("KELVANTO_CHAT_LANE_WAIT_SECS");
}

}  // namespace
}  // namespace kelvanto::summarize
