/*
 * Exercises the path a run of captured samples takes: a callback takes a buffer from a pool, fills
 * it and sends it through a channel, and the receiving end can give it back. The pool and the
 * channel are tested alone first, then the callback that joins them. Two counters carry much of
 * the proof: the pool's own count of takes it could not serve from stock, and a count of
 * allocations on the test's thread.
 */
#include <gtest/gtest.h>

#include <thread>

#include "allocation_counter.hpp"
#include "kelvanto/audio/capture_buffer_pool.hpp"
#include "kelvanto/audio/capture_channel.hpp"
#include "kelvanto/audio/lane_callback.hpp"
#include "kelvanto/base/log.hpp"

namespace kelvanto::audio {
namespace {

namespace log = base::log;

TEST(CaptureBufferPoolTest, ThirtyThirdTakeAllocatesAndThePoolKeepsAtMost32) {
  CaptureBufferPool pool;
  std::vector<MixerMessage> taken;
  for (std::size_t i = 0; i < CAPTURE_POOL_SLOTS; ++i) taken.push_back(pool.take());
  EXPECT_EQ(pool.cold_misses(), 0u);
  // Pooled buffers arrive empty but with their room already reserved, which is what lets a
  // callback fill one without allocating.
  for (const auto& b : taken) {
    EXPECT_TRUE(b->samples.empty());
    EXPECT_GE(b->samples.capacity(), CAPTURE_POOL_SLOT_SAMPLES);
  }
  taken.push_back(pool.take());
  EXPECT_EQ(pool.cold_misses(), 1u);
  EXPECT_GE(taken.back()->samples.capacity(), CAPTURE_POOL_SLOT_SAMPLES);

  // All 33 buffers go back, but only the next 32 takes are served without a miss, so the surplus
  // one was not kept. The miss count carries on from 1 to 2.
  for (auto& b : taken) pool.give_back(std::move(b));
  taken.clear();
  for (std::size_t i = 0; i < CAPTURE_POOL_SLOTS; ++i) taken.push_back(pool.take());
  EXPECT_EQ(pool.cold_misses(), 1u);
  taken.push_back(pool.take());
  EXPECT_EQ(pool.cold_misses(), 2u);
}

TEST(CaptureBufferPoolTest, GrownBufferKeepsItsSize) {
  CaptureBufferPool pool;
  std::vector<MixerMessage> all;
  for (std::size_t i = 0; i < CAPTURE_POOL_SLOTS; ++i) all.push_back(pool.take());
  all[0]->samples.assign(20000, 0.5f);
  for (auto& b : all) pool.give_back(std::move(b));
  all.clear();
  // Any of the takes may return the grown buffer, so the test looks for the largest capacity
  // instead of relying on an order.
  std::size_t largest = 0;
  for (std::size_t i = 0; i < CAPTURE_POOL_SLOTS; ++i) {
    all.push_back(pool.take());
    EXPECT_TRUE(all.back()->samples.empty());
    largest = std::max(largest, all.back()->samples.capacity());
  }
  EXPECT_GE(largest, 20000u);
}

TEST(CaptureChannelTest, KeepsEachSendersOrderAndClosesWhenTheLastSenderGoes) {
  auto [sender, receiver] = make_capture_channel();
  constexpr int kRuns = 5000;
  auto produce = [](CaptureSender s, CaptureLane lane) {
    for (int i = 0; i < kRuns; ++i) {
      auto m = std::make_unique<CaptureMessage>();
      m->lane = lane;
      // The sample doubles as the message's sequence number; a float holds whole numbers up to
      // 5000 exactly, so the receiver can compare for equality.
      m->samples.push_back(static_cast<float>(i));
      ASSERT_TRUE(s.send(std::move(m)).has_value());
    }
  };
  std::thread a(produce, sender, CaptureLane::Mic);
  std::thread b(produce, sender, CaptureLane::System);
  // The threads hold copies, so this sender must go too: while it lived the channel would stay
  // open and the receive loop below would not end.
  sender = CaptureSender();
  // Indexed by the lane's integer value, so order is checked within each lane while the two lanes
  // may interleave freely.
  int next[2] = {0, 0};
  while (MixerMessage m = receiver.receive()) {
    const int lane = static_cast<int>(m->lane);
    EXPECT_EQ(m->samples.at(0), static_cast<float>(next[lane]));
    ++next[lane];
  }
  a.join();
  b.join();
  EXPECT_EQ(next[0], kRuns);
  EXPECT_EQ(next[1], kRuns);
  EXPECT_EQ(receiver.try_receive().first, CaptureReceiver::Poll::Closed);
}

TEST(CaptureChannelTest, SendFailsOnceTheReceiverIsGoneAndHandsTheMessageBack) {
  auto [sender, receiver] = make_capture_channel();
  EXPECT_EQ(receiver.try_receive().first, CaptureReceiver::Poll::Empty);
  receiver = CaptureReceiver();
  auto message = std::make_unique<CaptureMessage>();
  // Kept to show that the error carries the very same object, not a copy.
  CaptureMessage* raw = message.get();
  auto sent = sender.send(std::move(message));
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().get(), raw);
}

TEST(LaneCallbackTest, DeliversEveryRunWholeIncludingEmptyAndLongOnes) {
  auto [sender, receiver] = make_capture_channel();
  auto pool = std::make_shared<CaptureBufferPool>();
  LaneCallback callback(sender, pool, CaptureLane::System);
  sender = CaptureSender();
  const std::vector<float> long_run(10000, 0.25f);
  // An empty run still sends a message, one without samples.
  callback(std::span<const float>());
  callback(long_run);
  auto [p1, empty] = receiver.try_receive();
  ASSERT_EQ(p1, CaptureReceiver::Poll::Message);
  EXPECT_EQ(empty->lane, CaptureLane::System);
  EXPECT_TRUE(empty->samples.empty());
  auto [p2, whole] = receiver.try_receive();
  ASSERT_EQ(p2, CaptureReceiver::Poll::Message);
  EXPECT_EQ(whole->samples, long_run);
  EXPECT_EQ(pool->cold_misses(), 0u);
}

TEST(LaneCallbackTest, AllocatesOnlyOnAColdMiss) {
  auto [sender, receiver] = make_capture_channel();
  auto pool = std::make_shared<CaptureBufferPool>();
  LaneCallback callback(sender, pool, CaptureLane::Mic);
  const std::vector<float> run(480, 0.1f);

  // Read as a difference, since the setup above has already allocated on this thread.
  const std::size_t before = testing::allocations_on_this_thread;
  for (std::size_t i = 0; i < CAPTURE_POOL_SLOTS; ++i) callback(run);
  EXPECT_EQ(testing::allocations_on_this_thread - before, 0u);

  callback(run);  // the pool is dry now
  EXPECT_GT(testing::allocations_on_this_thread - before, 0u);
  EXPECT_EQ(pool->cold_misses(), 1u);

  // Buffers given back make the callback allocation-free again.
  while (true) {
    auto [poll, m] = receiver.try_receive();
    if (poll != CaptureReceiver::Poll::Message) break;
    pool->give_back(std::move(m));
  }
  const std::size_t again = testing::allocations_on_this_thread;
  // Each round takes one buffer and returns it, so 100 rounds never run the pool dry.
  for (int i = 0; i < 100; ++i) {
    callback(run);
    pool->give_back(receiver.try_receive().second);
  }
  EXPECT_EQ(testing::allocations_on_this_thread - again, 0u);
}

TEST(LaneCallbackTest, LogsThatTheMixerIsGoneOncePerLane) {
  auto [sender, receiver] = make_capture_channel();
  auto pool = std::make_shared<CaptureBufferPool>();
  LaneCallback mic(sender, pool, CaptureLane::Mic);
  LaneCallback system(sender, pool, CaptureLane::System);
  // Gone before the first run, so all six sends below fail, three for each lane.
  receiver = CaptureReceiver();
  log::Capture logs;
  const std::vector<float> run(100, 0.1f);
  for (int i = 0; i < 3; ++i) {
    mic(run);
    system(run);
  }
  EXPECT_EQ(
      logs.count(log::Level::error, "kelvanto_audio::recorder",
                 "KVT-994: mixer worker is gone — mic capture frames are now being dropped and the recording "
                 "will be truncated from here until stop"),
      1u);
  EXPECT_EQ(
      logs.count(log::Level::error, "kelvanto_audio::recorder", "mixer worker is gone — system capture"), 1u);
  // The failed runs' buffers were freed: the pool only has what it started with, less six.
  std::vector<MixerMessage> rest;
  // With 32 slots and six failed runs, 26 takes still come from stock and the 27th is the first
  // miss.
  for (std::size_t i = 0; i < CAPTURE_POOL_SLOTS - 6; ++i) rest.push_back(pool->take());
  EXPECT_EQ(pool->cold_misses(), 0u);
  rest.push_back(pool->take());
  EXPECT_EQ(pool->cold_misses(), 1u);
}

}  // namespace
}  // namespace kelvanto::audio
