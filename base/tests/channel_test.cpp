/*
 * Checks the channel made by make_channel, whose sender can be copied and whose receiver reports
 * why it has nothing to give. Tests end a side by moving its handle into a local that dies at the
 * end of a scope. Disconnection shows only once the last sender is gone and the queue is drained.
 */
#include "kelvanto/base/channel.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace kelvanto::base {
namespace {

using namespace std::chrono_literals;

TEST(Channel, QueuedItemsComeOutInOrderBeforeTheDisconnection) {
  auto [tx, rx] = make_channel<int>();
  {
    auto second = tx;
    ASSERT_TRUE(tx.send(1));
    ASSERT_TRUE(second.send(2));
    auto dropped = std::move(tx);
  }
  EXPECT_EQ(rx.recv(), 1);
  EXPECT_EQ(rx.recv_for(10ms), 2);
  EXPECT_EQ(rx.recv(), std::unexpected(RecvError::disconnected));
  EXPECT_EQ(rx.try_recv(), std::unexpected(RecvError::disconnected));
}

TEST(Channel, EmptyAndTimeoutWhileASenderLives) {
  auto [tx, rx] = make_channel<std::string>();
  EXPECT_EQ(rx.try_recv(), std::unexpected(RecvError::empty));
  EXPECT_EQ(rx.recv_for(20ms), std::unexpected(RecvError::timeout));
}

TEST(Channel, SendingToAGoneReceiverGivesTheItemBack) {
  auto [tx, rx] = make_channel<std::string>();
  { auto gone = std::move(rx); }
  auto sent = tx.send("job");
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error(), "job");
}

TEST(Channel, ABlockedReceiverWakesForItemsAndForTheLastSenderLeaving) {
  auto [tx, rx] = make_channel<int>();
  std::vector<int> got;
  std::thread reader([&] {
    while (auto item = rx.recv()) got.push_back(*item);
  });
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(tx.send(i));
  { auto last = std::move(tx); }
  // Joining first makes it fine to read got without a lock. It returns only if the last sender's
  // departure ends the reader's loop.
  reader.join();
  ASSERT_EQ(got.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(got[i], i);
}

}  // namespace
}  // namespace kelvanto::base
