/*
 * Sends speaker messages through AppState, first with no worker and then with a channel in its
 * place.
 */
#include "../../src/voices/live_channel.hpp"

#include <gtest/gtest.h>

namespace kelvanto::app::voices {
namespace {

TEST(LiveChannel, CorrectionsReachTheRunningLiveDiarizationWorkerOnly) {
  AppState state;
  send_to_live_worker(state, LiveSpeakerForget{1});  // no worker: nothing to reach, nothing fails
  auto [sender, receiver] = base::make_channel<LiveSpeakerMessage>();
  // The test keeps the receiving end and plays the worker itself, so no thread is needed.
  state.live_diarization.value = LiveDiarizeHandle{std::move(sender), nullptr, {}};
  send_to_live_worker(state, LiveSpeakerCorrect{4, "Ann", 2, true});
  auto message = receiver.try_recv();
  ASSERT_TRUE(message);
  const auto* correct = std::get_if<LiveSpeakerCorrect>(&*message);
  ASSERT_TRUE(correct);
  EXPECT_EQ(correct->name, "Ann");
  EXPECT_EQ(correct->live_speaker, 2u);
  // The forget sent before the handle was set is not kept for a later worker.
  EXPECT_FALSE(receiver.try_recv());
}

}  // namespace
}  // namespace kelvanto::app::voices
