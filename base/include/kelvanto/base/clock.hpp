#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "kelvanto/base/rfc3339.hpp"
#include "kelvanto/base/ulid.hpp"

namespace kelvanto::base {

// The source of "now", injected so tests get fixed times.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual UtcInstant now_utc() = 0;
};

// CLOCK_REALTIME.
class SystemClock final : public Clock {
 public:
  UtcInstant now_utc() override;
};
// A process-wide system clock for callers that were handed none.
Clock& system_clock();

// Returns `start`, then moves forward by `step_nanos` after every reading (0 = frozen).
class FakeClock final : public Clock {
 public:
  explicit FakeClock(UtcInstant start, std::uint64_t step_nanos = 0);
  UtcInstant now_utc() override;
  void set(UtcInstant instant);
  void advance_nanos(std::uint64_t nanos);

 private:
  std::mutex mutex_;
  UtcInstant current_;
  std::uint64_t step_nanos_;
};

// The source of new identifiers.
class IdSource {
 public:
  virtual ~IdSource() = default;
  virtual std::string new_ulid() = 0;
};

// Real time and getrandom(2).
class RandomIdSource final : public IdSource {
 public:
  std::string new_ulid() override;
};
IdSource& random_id_source();

// Deterministic ids. Given a list, hands them out in order, then continues with generated ones.
// Generated ids carry `unix_millis` as their time and a counter 1, 2, 3, … as the random part,
// so they are canonical and sort in the order they were made.
class SequenceIdSource final : public IdSource {
 public:
  explicit SequenceIdSource(std::uint64_t unix_millis = 1'700'000'000'000);
  explicit SequenceIdSource(std::vector<std::string> ids, std::uint64_t unix_millis = 1'700'000'000'000);
  std::string new_ulid() override;

 private:
  std::mutex mutex_;
  std::deque<std::string> queued_;
  std::uint64_t unix_millis_;
  std::uint64_t counter_ = 0;
};

}  // namespace kelvanto::base
