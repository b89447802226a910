// The live diarization worker on the scripted segmentation model and embedding extractor: one
// class per stretch of samples, one embedding axis per class.
#include "kelvanto/app/diarize/live_diarize.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "fakes.hpp"
#include "kelvanto/base/file_read.hpp"
#include "kelvanto/base/log.hpp"
#include "kelvanto/base/temp_dir.hpp"
#include "kelvanto/base/thread_name.hpp"
#include "kelvanto/shell/fake_shell.hpp"

namespace kelvanto::app {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using diarize::testing::marked_samples;

// Eight seconds: local speaker 0 for four, then local speaker 1.
std::vector<float> two_speaker_window() {
  // At 16 kHz, 64000 samples are 4 s, so the two stretches fill exactly one window of the default
  // 128000 samples.
  return marked_samples({{1, 64000}, {2, 64000}});
}

// Fails a window by throwing from inside the engine, as a fault of the runtime would.
class ThrowingModel final : public diarize::SegmentationModel {
 public:
  // Only the first call throws; later calls go to the scripted model, which lets a test see
  // whether the worker carries on.
  std::expected<diarize::SegmentationScores, std::string> run(std::span<const float> window) const override {
    if (calls_++ == 0) throw std::bad_alloc();
    return inner_.run(window);
  }

 private:
  // Mutable because run() is const in the interface but has to count its calls.
  mutable int calls_ = 0;
  diarize::testing::FakeSegmentationModel inner_;
};

// Runs the real worker on its own thread against a fake shell and scripted backends. A test fills
// the pending lists or sends through the open channels, then reads back the emitted events and the
// corrections file.
class LiveDiarizeTest : public ::testing::Test {
 protected:
  // Clears settings inherited from the environment, so tests start with the worker on and the
  // default window length.
  LiveDiarizeTest() {
    unsetenv("KELVANTO_LIVE_DIARIZE");
    unsetenv("KELVANTO_LIVE_DIARIZE_WINDOW_SECS");
  }
  ~LiveDiarizeTest() override {
    // The worker may still be waiting if an assertion left the test early. Raising the stop flag
    // and closing the feed must come before the join, or the join could wait forever.
    stop->store(true);
    feed.reset();
    if (worker.joinable()) worker.join();
    unsetenv("KELVANTO_LIVE_DIARIZE");
  }

  // Makes new channels on every call, so one test can run several workers in turn, provided the
  // previous one has been joined.
  void start() {
    auto [audio_sender, audio] = base::make_channel<LiveAudioRun>();
    auto [message_sender, message_input] = base::make_channel<LiveSpeakerMessage>();
    feed.emplace(std::move(audio_sender));
    messages.emplace(std::move(message_sender));
    // Sent before the thread exists, so the worker finds all of it waiting and the outcome does
    // not depend on timing.
    for (auto& run : pending_audio) (void)feed->send(std::move(run));
    for (auto& m : pending_messages) (void)messages->send(std::move(m));
    pending_audio.clear();
    pending_messages.clear();
    // The stop flag and the shell are shared with the worker, so the test can change the one and
    // read the other. The backends are copied, so a test must replace them before starting.
    LiveDiarizeContext context{std::move(audio),
                               std::move(message_input),
                               {"segmentation.onnx", "embedding.onnx"},
                               {},
                               "01DRAFT",
                               dir.path(),
                               diarize::standard_diarize_config(kLiveClusterThreshold),
                               {},
                               shell::AppHandle(fake),
                               stop,
                               nullptr,
                               backends};
    worker = std::thread(live_diarize_worker, std::move(context));
  }
  // Everything queued before the start, the feed closed: the worker takes its whole windows in one go.
  void run_to_end() {
    start();
    // The message channel stays open here; closing the audio feed is what ends the worker.
    feed.reset();
    worker.join();
  }

  // Parses the whole list again on each call. Events are in the order they were emitted, so an
  // index keeps its meaning while the worker adds more.
  std::vector<Json> events() const {
    std::vector<Json> found;
    for (const auto& event : fake->emitted()) {
      if (event.name == "transcription:speakers") found.push_back(Json::parse(event.payload_json));
    }
    return found;
  }
  // Polls for about 5 s at most (500 steps of 10 ms) and returns false on timeout, so a stuck
  // worker fails the test instead of hanging it.
  bool wait_for_events(std::size_t count) const {
    for (int i = 0; i < 500 && events().size() < count; ++i) std::this_thread::sleep_for(10ms);
    return events().size() >= count;
  }
  static std::string labels(const Json& event) {
    std::string out;
    for (const auto& band : event["bands"]) out += band["label"].get<std::string>();
    return out;
  }
  // For use once a correction has been stored: the file must exist and hold valid JSON.
  Json corrections() const { return Json::parse(*base::read_whole_file(dir.path() / "corrections.json")); }

  base::TempDir dir;
  std::shared_ptr<shell::FakeShell> fake = std::make_shared<shell::FakeShell>();
  diarize::DiarizeBackends backends = diarize::testing::fake_backends();
  std::vector<LiveAudioRun> pending_audio;
  std::vector<LiveSpeakerMessage> pending_messages;
  // Optional so that reset() can destroy the sender, which closes the channel for the worker.
  std::optional<LiveAudioFeed> feed;
  std::optional<base::Sender<LiveSpeakerMessage>> messages;
  StopFlag stop = std::make_shared<std::atomic<bool>>(false);
  // Must be joined before it is destroyed, since destroying a joinable std::thread ends the
  // process.
  std::thread worker;
};

TEST_F(LiveDiarizeTest, SpeakersKeepTheirLettersFromWindowToWindow) {
  pending_audio = {two_speaker_window(), two_speaker_window()};
  run_to_end();
  const auto found = events();
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(labels(found[0]), "AB");
  // The second event repeats the bands of the first window before its own.
  EXPECT_EQ(labels(found[1]), "ABAB");
  EXPECT_EQ(found[1]["speaker_count"], 2);
  EXPECT_EQ(found[1]["draft_id"], "01DRAFT");
  EXPECT_EQ(found[1]["provisional"], true);
  // Band 2 is the first one of the second window, so its time counts from the start of the
  // recording, not of the window.
  EXPECT_GE(found[1]["bands"][2]["start_ms"].get<std::uint64_t>(), 8000u);
  EXPECT_FALSE(found[1]["bands"][0].contains("name"));
}

TEST_F(LiveDiarizeTest, APartWindowIsLeftToThePassAfterTheRecording) {
  // A stop ends the worker at once, whole windows queued behind it included: the stop never waits
  // for a pass.
  pending_audio = {two_speaker_window(), marked_samples({{1, 48000}})};
  // Raised before the thread starts, so the worker cannot take a window first.
  stop->store(true);
  start();
  worker.join();
  EXPECT_TRUE(events().empty());

  // The feed closed: the whole window is taken, the part after it is not.
  LiveDiarizeTest::fake = std::make_shared<shell::FakeShell>();
  stop->store(false);
  pending_audio = {two_speaker_window(), marked_samples({{1, 48000}})};
  run_to_end();
  // The remaining 48000 samples, 3 s, are short of a window and produce no event.
  ASSERT_EQ(events().size(), 1u);
  EXPECT_EQ(labels(events()[0]), "AB");
}

TEST_F(LiveDiarizeTest, ACorrectionBeforeTheFirstPassIsStoredAndShown) {
  pending_messages = {LiveSpeakerCorrect{5, "Dana", 0, true}};
  pending_audio = {two_speaker_window()};
  run_to_end();
  ASSERT_EQ(events().size(), 1u);
  EXPECT_EQ(events()[0]["bands"][0]["name"], "Dana");
  EXPECT_FALSE(events()[0]["bands"][1].contains("name"));
  // The correction was stored before any window had been tracked, so the spans are empty and there
  // is no centroid.
  EXPECT_EQ(*base::read_whole_file(dir.path() / "corrections.json"),
            R"([{"live_speaker":0,"spans_ms":[],"person_id":5,"name":"Dana","enroll_sample":null}])");
}

TEST_F(LiveDiarizeTest, CorrectionsBetweenWindowsReplaceTheSpeakersRecord) {
  start();
  (void)feed->send(two_speaker_window());
  // Audio and messages travel on separate channels with no order between them. Waiting for each
  // event before the next send is what fixes the sequence.
  ASSERT_TRUE(wait_for_events(1));
  const auto names = base::registered_thread_names();
  EXPECT_NE(std::ranges::find(names, "kelvanto-live-diarize"), names.end());
  (void)messages->send(LiveSpeakerCorrect{std::nullopt, "Ann", 1, true});
  // A correction emits an event by itself, with no new audio.
  ASSERT_TRUE(wait_for_events(2));
  (void)messages->send(LiveSpeakerCorrect{9, "Bea", 1, true});
  ASSERT_TRUE(wait_for_events(3));
  EXPECT_EQ(events()[2]["bands"][1]["name"], "Bea");

  const auto stored = corrections();
  // Both corrections were for speaker 1, so the second took the place of the first.
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0]["name"], "Bea");
  EXPECT_EQ(stored[0]["person_id"], 9);
  // One window's embedding along axis 2; one piece is too few for an enroll sample.
  EXPECT_EQ(stored[0]["centroid"], Json::parse("[0.0,0.0,1.0,0.0,0.0,0.0,0.0,0.0]"));
  EXPECT_EQ(stored[0]["enroll_sample"], nullptr);
  ASSERT_EQ(stored[0]["spans_ms"].size(), 1u);
  EXPECT_EQ(stored[0]["spans_ms"][0]["start_ms"], events()[0]["bands"][1]["start_ms"]);

  // Forgetting a voice nobody uses shows nothing new; the next window does.
  (void)messages->send(LiveSpeakerForget{77});
  (void)feed->send(two_speaker_window());
  ASSERT_TRUE(wait_for_events(4));
  // Leaves time for a late event from forgetting voice 77; the fourth event must be the window's
  // alone.
  std::this_thread::sleep_for(1200ms);
  EXPECT_EQ(events().size(), 4u);
  // Forgetting the pinned voice takes the name away.
  (void)messages->send(LiveSpeakerForget{9});
  ASSERT_TRUE(wait_for_events(5));
  EXPECT_FALSE(events()[4]["bands"][1].contains("name"));
}

TEST_F(LiveDiarizeTest, CorrectionsLeftWhenTheFeedClosesAreStoredWithoutAnEvent) {
  start();
  (void)feed->send(two_speaker_window());
  ASSERT_TRUE(wait_for_events(1));
  (void)messages->send(LiveSpeakerForget{5});
  (void)messages->send(LiveSpeakerCorrect{5, "Dana", 0, false});
  feed.reset();
  worker.join();
  EXPECT_EQ(events().size(), 1u);
  // The forget for person 5 was queued ahead of the correction naming that person, and does not
  // cancel it.
  EXPECT_EQ(corrections()[0]["name"], "Dana");
}

TEST_F(LiveDiarizeTest, OnlyTheExactTextZeroTurnsItOff) {
  // Only the first value switches the worker off; the others look similar but leave it running.
  for (const char* value : {"0", " 0", "false", "00"}) {
    const bool off = std::string_view(value) == "0";
    // A new shell for each value, so events from the previous run are not counted.
    LiveDiarizeTest::fake = std::make_shared<shell::FakeShell>();
    setenv("KELVANTO_LIVE_DIARIZE", value, 1);
    pending_messages = {LiveSpeakerCorrect{5, "Dana", 0, false}};
    pending_audio = {two_speaker_window()};
    run_to_end();
    EXPECT_EQ(events().empty(), off) << value;
    EXPECT_EQ(std::filesystem::exists(dir.path() / "corrections.json"), !off) << value;
    // A file left behind would let the next value pass the existence check without storing
    // anything.
    std::filesystem::remove(dir.path() / "corrections.json");
  }
}

TEST_F(LiveDiarizeTest, WithoutAnEngineTheAudioIsDrained) {
  backends.load_segmentation = [](const std::filesystem::path&)
      -> std::expected<std::unique_ptr<diarize::SegmentationModel>, diarize::DiarizeError> {
    return std::unexpected(diarize::DiarizeError::diarize("load segmentation model: scripted"));
  };
  base::log::Capture logs;
  pending_messages = {LiveSpeakerCorrect{5, "Dana", 0, false}};
  pending_audio = {two_speaker_window()};
  // Returning at all shows that the worker finishes with audio still queued and no engine to
  // process it.
  run_to_end();
  EXPECT_TRUE(events().empty());
  // The queued correction is dropped too, not just the audio.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "corrections.json"));
  EXPECT_TRUE(
      logs.contains(base::log::Level::warn, kLiveDiarizeTarget,
                    "live diarize: engine build failed, no provisional bands: diarize: load segmentation"));
}

// The exception has to be caught inside the worker, because one that escapes a thread ends the
// process.
TEST_F(LiveDiarizeTest, AFaultInsideTheEngineFailsOnlyItsWindow) {
  backends.load_segmentation = [](const std::filesystem::path&)
      -> std::expected<std::unique_ptr<diarize::SegmentationModel>, diarize::DiarizeError> {
    return std::make_unique<ThrowingModel>();
  };
  base::log::Capture logs;
  pending_audio = {two_speaker_window(), two_speaker_window()};
  run_to_end();
  EXPECT_TRUE(
      logs.contains(base::log::Level::warn, kLiveDiarizeTarget, "live diarize: window pass failed: "));
  ASSERT_EQ(events().size(), 1u);
  // The failed window's time still passed.
  EXPECT_GE(events()[0]["bands"][0]["start_ms"].get<std::uint64_t>(), 8000u);
}

TEST(LiveWindowLength, FromTheEnvironment) {
  // Seconds times 16000, cut down to whole samples: 3.00004 gives 48000.64 and so 48000. Spaces
  // around the number are accepted. 1.5 is too short and falls back to the default of 128000, as
  // do text, negatives and non-finite values. 1e39 is above the largest f32 and is treated like
  // inf, while 1e30 still fits and its sample count is capped at the largest integer.
  const std::pair<const char*, std::uint64_t> cases[] = {
      {"1.5", 128000},  {"word", 128000}, {"inf", 128000},  {"nan", 128000},    {"-3", 128000},
      {"1e39", 128000}, {"2", 32000},     {" 2.5 ", 40000}, {"3.00004", 48000}, {"1e30", UINT64_MAX},
  };
  for (const auto& [text, samples] : cases) {
    setenv("KELVANTO_LIVE_DIARIZE_WINDOW_SECS", text, 1);
    EXPECT_EQ(live_window_samples_from_env(), samples) << text;
  }
  unsetenv("KELVANTO_LIVE_DIARIZE_WINDOW_SECS");
  EXPECT_EQ(live_window_samples_from_env(), 128000u);
}

}  // namespace
}  // namespace kelvanto::app
