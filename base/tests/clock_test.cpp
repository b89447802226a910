/*
 * Tests the replaceable time and id sources: the fake versions must be predictable to the digit,
 * while the system versions can only be checked for plausible ranges and form.
 */
#include "kelvanto/base/clock.hpp"

#include <gtest/gtest.h>

namespace kelvanto::base {
namespace {

TEST(Clock, FakeClockIsFixedOrSteps) {
  FakeClock frozen({100, 0});
  EXPECT_EQ(frozen.now_utc(), (UtcInstant{100, 0}));
  EXPECT_EQ(frozen.now_utc(), (UtcInstant{100, 0}));

  // Each reading returns the current value and then steps: 999,000,000 + 2,000,000 ns overflows
  // one second and leaves 1,000,000.
  FakeClock stepping({100, 999'000'000}, 2'000'000);
  EXPECT_EQ(stepping.now_utc(), (UtcInstant{100, 999'000'000}));
  EXPECT_EQ(stepping.now_utc(), (UtcInstant{101, 1'000'000}));  // carries into the seconds
  stepping.advance_nanos(3'000'000'000);
  // The second reading had already stepped the clock to 101 s and 3,000,000 ns, so three more
  // seconds give 104.
  EXPECT_EQ(stepping.now_utc(), (UtcInstant{104, 3'000'000}));
  stepping.set({5, 0});
  EXPECT_EQ(stepping.now_utc(), (UtcInstant{5, 0}));
}

TEST(Clock, SystemClockReadsRealTime) {
  const UtcInstant now = system_clock().now_utc();
  EXPECT_GT(now.seconds, 1'700'000'000);
  EXPECT_LT(now.nanos, 1'000'000'000u);
}

TEST(IdSource, SequenceGivesListedThenOrderedCanonicalIds) {
  SequenceIdSource ids({"01ARYZ6S41TSV4RRFFQ69G5FAV"}, 1'469'918'176'385);
  EXPECT_EQ(ids.new_ulid(), "01ARYZ6S41TSV4RRFFQ69G5FAV");
  const std::string first = ids.new_ulid();
  const std::string second = ids.new_ulid();
  // The first ten characters encode the given milliseconds; the other sixteen are a counter
  // starting at 1, which keeps the ids in order.
  EXPECT_EQ(first, "01ARYZ6S410000000000000001");
  EXPECT_EQ(second, "01ARYZ6S410000000000000002");
  EXPECT_TRUE(is_canonical_ulid(first));

  SequenceIdSource again({}, 1'469'918'176'385);
  EXPECT_EQ(again.new_ulid(), first);  // deterministic across runs
}

TEST(IdSource, RandomIdsAreCanonicalAndDistinct) {
  const std::string a = random_id_source().new_ulid();
  const std::string b = random_id_source().new_ulid();
  EXPECT_TRUE(is_canonical_ulid(a));
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace kelvanto::base
