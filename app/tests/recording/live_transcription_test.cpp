/*
 * Runs the live transcription worker on its own thread and checks what it leaves behind: shell
 * events, the partials file and the rewritten draft note. Audio goes in through a channel, and the
 * shell records each event the test then polls for. The stop flag is shared with the worker, and
 * either setting it or closing the feed ends the run. Files and final event counts are read after
 * the worker is joined, when nothing can still change them. The last two tests call the topic,
 * transcript and time helpers directly, without a worker.
 */
#include "kelvanto/app/recording/live_transcription.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "kelvanto/base/file_read.hpp"
#include "kelvanto/base/temp_dir.hpp"
#include "kelvanto/shell/fake_shell.hpp"
#include "kelvanto/vault/drafts.hpp"
#include "kelvanto/vault/live_partial.hpp"
#include "kelvanto/vault/note.hpp"
#include "kelvanto/vault/note_files.hpp"

namespace kelvanto::app {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// One worker on the scripted engine, fed by the test, its events recorded by the headless shell.
class LiveTranscriptionTest : public ::testing::Test {
 protected:
  LiveTranscriptionTest() {
    // The provider member was built with this path before the constructor body ran, so the
    // directory and model file have to appear here, ahead of start().
    std::filesystem::create_directories(dir.path() / "models");
    std::ofstream(dir.path() / "models" / "ggml-large-v3-turbo-q5_0.bin") << "scripted";
    // Every decode finds the same words, ending 1.5 s into the window.
    setenv("KELVANTO_TEST_WHISPER_ENGINE",
           R"({"segments": [{"text": " Budget review", "t0": 0, "t1": 100},
                            {"text": " budget\nplans ", "t0": 100, "t1": 150}]})",
           1);
    vault = *vault::Vault::open(dir.path() / "vault", std::nullopt);
    draft = *vault::create_draft(*vault);
  }
  // A failed ASSERT can leave a test with the worker still running, and destroying a joinable
  // std::thread terminates the process. The flag and the closed feed both tell the worker to end,
  // and the environment variable goes away after the join.
  ~LiveTranscriptionTest() override {
    stop->store(true);
    feed.reset();
    if (worker.joinable()) worker.join();
    unsetenv("KELVANTO_TEST_WHISPER_ENGINE");
  }

  // The test keeps the sending end and the worker takes the receiving end. Call this once per
  // test: assigning to a thread that is still joinable terminates the process.
  void start() {
    auto [sender, receiver] = base::make_channel<LiveAudioRun>();
    feed.emplace(std::move(sender));
    worker = std::thread(
        live_transcription_worker,
        LiveTranscriptionJob{
            app, std::move(receiver), draft.draft_id, draft.recording_dir, provider, vault, stop, {}});
  }
  // Samples are at 16 kHz, so 4 s becomes 64,000 samples, all at 0.1 to stand apart from the zeros
  // of the silence test.
  void send_speech(double seconds) {
    (void)feed->send(LiveAudioRun(static_cast<std::size_t>(seconds * 16000), 0.1f));
  }
  // Ends the run by the flag alone, with the feed still open. After the join the thread is no
  // longer joinable, so the destructor skips its own join.
  void finish() {
    stop->store(true);
    worker.join();
  }

  // Payloads come back parsed and in the order they were emitted.
  std::vector<Json> events(std::string_view name) const {
    std::vector<Json> found;
    for (const auto& event : fake->emitted()) {
      if (event.name == name) found.push_back(Json::parse(event.payload_json));
    }
    return found;
  }
  // Polls up to 500 times at 10 ms, about 5 s in all. More events than asked for also count as
  // success, so exact numbers need a separate check.
  bool wait_for(std::string_view name, std::size_t count = 1) const {
    for (int i = 0; i < 500 && events(name).size() < count; ++i) std::this_thread::sleep_for(10ms);
    return events(name).size() >= count;
  }

  // Declared first because the provider's initializer uses its path. Members are destroyed in
  // reverse, so the directory also outlives the vault and the provider.
  base::TempDir dir;
  std::shared_ptr<shell::FakeShell> fake = std::make_shared<shell::FakeShell>();
  shell::AppHandle app{fake};
  std::shared_ptr<transcriber::WhisperProvider> provider = std::make_shared<transcriber::WhisperProvider>(
      transcriber::ModelDirs{dir.path() / "models", std::nullopt});
  std::shared_ptr<vault::Vault> vault;
  vault::Draft draft;
  StopFlag stop = std::make_shared<std::atomic<bool>>(false);
  // Empty until start(); resetting it destroys the sender and so closes the channel.
  std::optional<LiveAudioFeed> feed;
  std::thread worker;
};

TEST_F(LiveTranscriptionTest, DecodesWindowAfterWindowAndRewritesTheDraft) {
  start();
  send_speech(4);
  ASSERT_TRUE(wait_for("transcription:partial", 2));
  finish();

  // Each decode commits up to the last segment's end (1.5 s); the rest starts the next window.
  // The second leaves 1 s, too short to decode, and the stop leaves it to the final transcription.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> windows;
  for (const auto& partial : events("transcription:partial")) {
    // The segments are joined and trimmed at the outer ends, but the line break inside the second
    // one stays in the event.
    EXPECT_EQ(partial["text"], "Budget review budget\nplans");
    EXPECT_EQ(partial["provisional"], true);
    EXPECT_EQ(partial["draft_id"], draft.draft_id);
    // The end is that of the audio decoded, not of the text committed, so both windows end at 4000
    // although the first commits just 1500 ms.
    windows.emplace_back(partial["start_ms"], partial["end_ms"]);
  }
  EXPECT_EQ(windows, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, 4000}, {1500, 4000}}));

  // "budget" reaches three occurrences with the second line.
  const auto topics = events("transcription:topics");
  // One line holds "budget" twice, so the first partial leaves it at 2 and the second brings it to
  // 4. "review" and "plans" stop at 2 and stay out.
  ASSERT_EQ(topics.size(), 1u);
  EXPECT_EQ(topics[0]["topics"], Json::array({"budget"}));
  ASSERT_EQ(events("transcription:finalizing").size(), 1u);
  EXPECT_EQ(fake->emitted().back().name, "transcription:finalizing");

  const auto partials = base::read_whole_file(draft.recording_dir / vault::kLivePartialsFileName);
  ASSERT_TRUE(partials);
  // The file has one line per decode, so the break inside the text becomes a space here.
  EXPECT_EQ(*partials, std::string(vault::live_partials_header) + "\n" +
                           "Budget review budget plans\nBudget review budget plans\n");

  const auto note = vault::read_note_file(vault::draft_path(vault->root(), draft.draft_id));
  ASSERT_TRUE(note);
  EXPECT_NE(
      note->body.find("## Transcript\n\n_Provisional \u2014 live transcript, not the final version._\n\n"
                      "Budget review budget plans Budget review"),
      std::string::npos)
      << note->body;
  EXPECT_NE(note->body.find("## My notes"), std::string::npos);
  // After the stop the note still says transcribing, because the final transcription has yet to
  // run.
  const auto* status = vault::find_extra_key(note->frontmatter.extra, "processing_status");
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(status->as_string(), "transcribing");
}

TEST_F(LiveTranscriptionTest, ABusyModelStallsOnceKeepsTheLastFifteenSecondsAndResumes) {
  // Taken before start() so that the first decode attempt already finds the model busy. Being a
  // local, it is released before the fixture's destructor joins the worker, even if an assertion
  // ends the test early.
  std::optional<transcriber::ResidentWhisper::Lock> held = provider->resident().lock();
  start();
  send_speech(20);
  ASSERT_TRUE(wait_for("transcription:live_stalled"));
  std::this_thread::sleep_for(600ms);  // a fourth busy attempt reports nothing new
  EXPECT_EQ(events("transcription:live_stalled").size(), 1u);
  EXPECT_EQ(events("transcription:live_stalled")[0],
            Json({{"draft_id", draft.draft_id}, {"reason", "previous_recording_processing"}}));
  EXPECT_TRUE(events("transcription:partial").empty());
  held.reset();
  ASSERT_TRUE(wait_for("transcription:partial"));
  finish();
  EXPECT_EQ(events("transcription:live_resumed").size(), 1u);
  // Only the newest 15 s were kept while the model was busy.
  const auto first = events("transcription:partial").front();
  // 20 s sent less 15 s kept gives 5 s. Times still count from the start of the recording, not
  // from the oldest sample kept.
  EXPECT_EQ(first["start_ms"], 5000);
  EXPECT_EQ(first["end_ms"], 20000);
}

TEST_F(LiveTranscriptionTest, SilenceIsNeverDecodedAndAClosedFeedFinishes) {
  start();
  (void)feed->send(LiveAudioRun(15 * 16000, 0.0f));
  // Nothing signals that audio was passed over, so the test waits long enough for a wrong decode
  // to show up.
  std::this_thread::sleep_for(700ms);
  // The stop flag stays false here, so the closed channel alone must end the worker, or the join
  // would hang.
  feed.reset();
  worker.join();
  EXPECT_TRUE(events("transcription:partial").empty());
  EXPECT_EQ(events("transcription:finalizing").size(), 1u);
  // The partials file comes with the first partial, so a silent recording has none.
  EXPECT_FALSE(std::filesystem::exists(draft.recording_dir / vault::kLivePartialsFileName));
}

TEST(LiveTopics, CountsWordsAsTheLiveViewShowsThem) {
  struct Case {
    std::string_view text;
    std::vector<std::string> topics;
  } cases[] = {
      {"", {}},
      // Digits alone never count; an apostrophe splits (doesn't -> the stop word doesn + t).
      {"2024 2024 2024 doesn't doesn't doesn't", {}},
      // Case folds together; ties go by bytes; at most six.
      {"Zeta zeta ZETA alpha alpha alpha beta beta beta gamma gamma gamma delta delta delta "
       "omega omega omega sigma sigma sigma kappa kappa",
       {"alpha", "beta", "delta", "gamma", "omega", "sigma"}},
      {"roadmap, roadmap; roadmap! launch launch launch launch", {"launch", "roadmap"}},
      {"that that that this this this", {}},
      {"Über über ÜBER", {"über"}},
  };
  // Order is compared too. In the long case zeta also reaches 3 but sorts seventh and falls to the
  // limit of six, while kappa has just 2.
  for (const auto& c : cases) EXPECT_EQ(live_topics(c.text), c.topics) << c.text;
}

TEST(ProvisionalTranscript, SkipsTheHeaderAndBlankLines) {
  // A header line is skipped wherever it stands, not just at the top, and a line of spaces counts
  // as blank.
  const std::string text = std::string(vault::live_partials_header) + "\nfirst\n\n  \n" +
                           std::string(vault::live_partials_header) + "\nsecond line\n";
  EXPECT_EQ(provisional_transcript(text), "first second line");
  // 24,000 samples at 16 per millisecond make 1500 ms. The largest count gives the largest value
  // instead of wrapping to a small time.
  EXPECT_EQ(live_sample_ms(24'000), 1500u);
  EXPECT_EQ(live_sample_ms(~std::uint64_t{0}), ~std::uint64_t{0});
}

}  // namespace
}  // namespace kelvanto::app
