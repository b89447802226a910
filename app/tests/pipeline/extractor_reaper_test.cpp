/*
 * Checks that one pass of the reaper empties the slot of a resident embedding extractor once it
 * has been idle long enough, and not before. The pass receives the idle limit in seconds and the
 * current time as arguments, so the test moves time by adding to the last use and never waits. The
 * extractor is shared, so emptying the slot takes away one owner and leaves the others working.
 */
#include "kelvanto/app/pipeline/extractor_reaper.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>
#include <vector>

#include "kelvanto/app/pipeline/resident_extractor_slot.hpp"
#include "kelvanto/base/log.hpp"
#include "kelvanto/voiceid/speaker_extractor.hpp"

namespace kelvanto::app::pipeline {
namespace {

using namespace std::chrono_literals;
constexpr std::string_view kUnloaded =
    "voice-id: idle timeout reached; unloaded resident embedding extractor (will reload on next identified "
    "note)";

TEST(ExtractorReaper, ReleasesTheExtractorOnceIdleLongEnoughWhileItsHoldersKeepIt) {
  // The variable is needed only while the embedder is opened, so it is removed before an assertion
  // can end the test early.
  setenv("KELVANTO_TEST_SPEAKER_EMBEDDER", "1", 1);
  auto opened = voiceid::open_speaker_embedder("embedding.onnx");
  unsetenv("KELVANTO_TEST_SPEAKER_EMBEDDER");
  ASSERT_TRUE(opened);
  ResidentExtractorSlot slot;
  // A second owner beside the slot, playing work that took the extractor before the reaper came
  // by.
  const std::shared_ptr<const voiceid::SpeakerEmbedder> held = *opened;
  slot.extractor = held;
  slot.last_use = std::chrono::steady_clock::now();
  const auto last_use = slot.last_use;

  base::log::Capture log;
  EXPECT_FALSE(extractor_reaper_pass(slot, 600, last_use + 599s));
  // An idle time too large for the clock means never.
  EXPECT_FALSE(extractor_reaper_pass(slot, std::numeric_limits<std::uint64_t>::max(), last_use + 100'000h));
  EXPECT_EQ(slot.extractor, held);
  EXPECT_FALSE(log.contains(base::log::Level::info, "kelvanto_lib::commands", kUnloaded));

  // Reaching the limit exactly is enough: 599 seconds kept the extractor, 600 release it.
  EXPECT_TRUE(extractor_reaper_pass(slot, 600, last_use + 600s));
  EXPECT_TRUE(log.contains(base::log::Level::info, "kelvanto_lib::commands", kUnloaded));
  EXPECT_EQ(slot.extractor, nullptr);
  // An empty slot has nothing to release, so the pass returns false however long the idle time.
  EXPECT_FALSE(extractor_reaper_pass(slot, 600, last_use + 10'000s));
  // Work that took the extractor before finishes with it.
  EXPECT_TRUE(held->embed(std::vector<float>(16000, 0.1F)));
}

}  // namespace
}  // namespace kelvanto::app::pipeline
