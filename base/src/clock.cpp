/*
 * Supplies the current time and new ids, each from a real source or a predictable one. The real
 * sources are function-local statics, created on first use and shared by their callers. The
 * predictable ones change their state with each call, so they guard it with a mutex.
 */
#include "kelvanto/base/clock.hpp"

#include <ctime>

namespace kelvanto::base {
namespace {

constexpr std::uint64_t kNanosPerSecond = 1'000'000'000;

UtcInstant add_nanos(UtcInstant instant, std::uint64_t nanos) {
  // Whole seconds are carried over: 900,000,000 plus 200,000,000 nanoseconds becomes one more
  // second and 100,000,000.
  const std::uint64_t total = instant.nanos + nanos;
  return UtcInstant{instant.seconds + static_cast<std::int64_t>(total / kNanosPerSecond),
                    static_cast<std::uint32_t>(total % kNanosPerSecond)};
}

}  // namespace

UtcInstant SystemClock::now_utc() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return UtcInstant{ts.tv_sec, static_cast<std::uint32_t>(ts.tv_nsec)};
}

Clock& system_clock() {
  static SystemClock clock;
  return clock;
}

FakeClock::FakeClock(UtcInstant start, std::uint64_t step_nanos) : current_(start), step_nanos_(step_nanos) {}

UtcInstant FakeClock::now_utc() {
  std::lock_guard lock(mutex_);
  // The reading is taken before the step, so the first call returns the start instant exactly. A
  // step of zero keeps the clock still.
  const UtcInstant now = current_;
  current_ = add_nanos(current_, step_nanos_);
  return now;
}

void FakeClock::set(UtcInstant instant) {
  std::lock_guard lock(mutex_);
  current_ = instant;
}

void FakeClock::advance_nanos(std::uint64_t nanos) {
  std::lock_guard lock(mutex_);
  current_ = add_nanos(current_, nanos);
}

std::string RandomIdSource::new_ulid() {
  return new_ulid_string();
}

IdSource& random_id_source() {
  static RandomIdSource source;
  return source;
}

SequenceIdSource::SequenceIdSource(std::uint64_t unix_millis) : unix_millis_(unix_millis) {}

SequenceIdSource::SequenceIdSource(std::vector<std::string> ids, std::uint64_t unix_millis)
    : queued_(ids.begin(), ids.end()), unix_millis_(unix_millis) {}

std::string SequenceIdSource::new_ulid() {
  std::lock_guard lock(mutex_);
  // Queued ids are used up first, in order and unchanged; generated ones follow.
  if (!queued_.empty()) {
    std::string id = std::move(queued_.front());
    queued_.pop_front();
    return id;
  }
  const std::uint64_t n = ++counter_;
  std::array<std::uint8_t, 10> random{};
  // Stores the counter big-endian in the last eight bytes, so later ids sort after earlier ones:
  // 258 sets random[8] to 1 and random[9] to 2.
  for (int i = 0; i < 8; ++i) random[9 - i] = static_cast<std::uint8_t>(n >> (8 * i));
  return Ulid::from_parts(unix_millis_, random).to_string();
}

}  // namespace kelvanto::base
