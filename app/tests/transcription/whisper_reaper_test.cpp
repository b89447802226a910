/*
 * Checks when an idle speech model is unloaded: first the number rules, then single calls of
 * whisper_reaper_pass, then the full app_setup and shutdown. The pass tests start no reaper
 * thread; they call the pass directly and move `now` by hand, so no real idle time has to go by.
 * Both fixtures steer the code through process-wide environment variables, which must be set
 * before the code that reads them runs and are cleared afterwards. The model sits in a slot
 * reached through resident().lock(), and a pass leaves it alone while someone else holds that
 * lock.
 */
#include "kelvanto/app/transcription/whisper_reaper.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <limits>
#include <thread>

#include "kelvanto/app/app_setup.hpp"
#include "kelvanto/app/app_state.hpp"
#include "kelvanto/app/idle_time.hpp"
#include "kelvanto/app/shutdown.hpp"
#include "kelvanto/base/log.hpp"
#include "kelvanto/base/temp_dir.hpp"
#include "kelvanto/base/thread_name.hpp"
#include "kelvanto/shell/app_config.hpp"
#include "kelvanto/shell/fake_shell.hpp"
#include "kelvanto/transcriber/asr_client.hpp"

namespace kelvanto::app {
namespace {

using namespace std::chrono_literals;
constexpr std::string_view kTarget = "kelvanto_lib::commands";

// Spaces around the number and a leading plus are accepted. A negative, non-numeric, empty or too
// large value falls back to 600, while zero is kept as zero.
TEST(IdleTimeTest, RuleAndCheckInterval) {
  const struct {
    std::optional<std::string_view> value;
    std::uint64_t secs;
  } cases[] = {{std::nullopt, 600}, {" 300 ", 300}, {"+20", 20}, {"-5", 600}, {"abc", 600},
               {"", 600},           {"+", 600},     {"0", 0},    {"00", 0},   {"99999999999999999999", 600},
               {"12x", 600}};
  for (const auto& c : cases) EXPECT_EQ(idle_time_secs(c.value), c.secs) << c.value.value_or("<unset>");
  // The expected values fit a quarter of the idle time, held between 5 s and 60 s: 600 / 4 = 150
  // gives 60 s, 100 / 4 gives 25 s, 30 / 4 gives 7.5 s and 12 / 4 = 3 gives 5 s.
  EXPECT_EQ(reaper_check_interval(600), 60s);
  EXPECT_EQ(reaper_check_interval(300), 60s);
  EXPECT_EQ(reaper_check_interval(100), 25s);
  EXPECT_EQ(reaper_check_interval(30), 7500ms);
  EXPECT_EQ(reaper_check_interval(12), 5s);
  EXPECT_EQ(reaper_check_interval(10), 5s);
  EXPECT_EQ(idle_duration(600), 600s);
  // So many seconds would overflow a nanosecond count, so the result stops at the largest
  // duration.
  EXPECT_EQ(idle_duration(std::numeric_limits<std::uint64_t>::max()), std::chrono::nanoseconds::max());
}

// A state whose speech model runs on the scripted engine, with a clock the test moves.
class WhisperReaperTest : public ::testing::Test {
 protected:
  // The clock lambda reads `now` through `this` at each call, so the provider sees every later
  // `now +=` of a test.
  WhisperReaperTest() {
    std::filesystem::create_directories(dir / "models");
    std::ofstream(dir / "models" / "ggml-tiny.bin") << "scripted";
    setenv("KELVANTO_TEST_WHISPER_ENGINE", R"({"segments": []})", 1);
    state.whisper_provider = std::make_shared<transcriber::WhisperProvider>(
        transcriber::ModelDirs{dir / "models", std::nullopt}, [this] { return now; });
  }
  ~WhisperReaperTest() override { unsetenv("KELVANTO_TEST_WHISPER_ENGINE"); }

  // Runs one transcription, which loads the tiny model and marks it as used at the current `now`.
  // A failed ASSERT here leaves only this helper, not the calling test.
  void use_model() {
    std::ofstream wav(dir / "a.wav", std::ios::binary);
    // The length is passed because the header contains zero bytes, where a plain string write
    // would stop.
    wav.write("RIFF\x24\0\0\0WAVEfmt \x10\0\0\0\x01\0\x01\0\x80\x3e\0\0\0\x7d\0\0\x02\0\x10\0data\0\0\0\0",
              44);
    // Closing flushes the header to disk before the provider opens the file.
    wav.close();
    ASSERT_TRUE(state.whisper_provider->transcribe(dir / "a.wav", {{"model", "tiny"}}, {}, {}));
  }
  // The lock is a temporary that ends with this statement, so a following pass finds the slot
  // free.
  bool loaded() { return !state.whisper_provider->resident().lock().empty(); }

  base::TempDir dir;
  // Declared before `state` and so destroyed after it, because the provider's clock reads it.
  transcriber::MonotonicTime now{};
  AppState state;
};

TEST_F(WhisperReaperTest, UnloadsAfterTheIdleTimeUnlessARecordingRuns) {
  EXPECT_FALSE(whisper_reaper_pass(state, 600));  // nothing loaded
  use_model();
  base::log::Capture log;
  now += 599s;
  EXPECT_FALSE(whisper_reaper_pass(state, 600));
  EXPECT_TRUE(loaded());

  // Exactly 600 s since the last use is enough to unload, so the next two refusals come from the
  // recording alone: first an active draft, then a live transcription without a draft.
  now += 1s;
  state.active_draft->value = ActiveDraft{"draft", {}, false};
  EXPECT_FALSE(whisper_reaper_pass(state, 600));
  EXPECT_TRUE(loaded());

  state.active_draft->value.reset();
  state.live_transcription.value.emplace();
  EXPECT_FALSE(whisper_reaper_pass(state, 600));
  EXPECT_TRUE(loaded());

  state.live_transcription.value.reset();
  // An idle time too long to count in nanoseconds never elapses.
  EXPECT_FALSE(whisper_reaper_pass(state, std::numeric_limits<std::uint64_t>::max()));
  // The clock has not moved since the refusals; clearing both recording states is what lets the
  // model go.
  EXPECT_TRUE(whisper_reaper_pass(state, 600));
  EXPECT_FALSE(loaded());
  EXPECT_TRUE(
      log.contains(base::log::Level::info, kTarget,
                   "transcription: idle timeout reached; unloaded the resident transcription model (reloads "
                   "on next transcription)"));
  EXPECT_FALSE(whisper_reaper_pass(state, 600));
}

TEST_F(WhisperReaperTest, ModelNeverUsedStaysAndABusySlotIsLeftAlone) {
  {
    // Installing the model by hand skips the transcription that would record a use, so there is no
    // idle time to measure. The block releases the lock before the pass needs it.
    auto slot = state.whisper_provider->resident().lock();
    auto loaded_model = transcriber::load_whisper_context(dir / "models" / "ggml-tiny.bin", "tiny");
    ASSERT_TRUE(loaded_model);
    slot.install(std::move(*loaded_model));
  }
  now += 10'000s;
  EXPECT_FALSE(whisper_reaper_pass(state, 600));
  EXPECT_TRUE(loaded());

  use_model();
  now += 10'000s;
  // Held across the pass, which has to return false instead of waiting for the slot.
  const auto busy = state.whisper_provider->resident().lock();
  EXPECT_FALSE(whisper_reaper_pass(state, 600));
}

class ReaperStartTest : public ::testing::Test {
 protected:
  // The data folder is redirected before a test calls app_setup, which derives the models folder
  // from it.
  ReaperStartTest() {
    setenv("XDG_DATA_HOME", (dir.path() / "data").c_str(), 1);
    setenv("KELVANTO_VAULT", (dir.path() / "vault").c_str(), 1);
    EXPECT_TRUE(app.build_window(shell::main_window_options()).has_value());
  }
  ~ReaperStartTest() override {
    // The state is absent if setup never stored it. Otherwise the metrics thread is joined before
    // the members are destroyed.
    if (const auto state = app.try_state<AppState>()) state->metrics_handle->thread.stop_and_join();
    unsetenv("XDG_DATA_HOME");
    unsetenv("KELVANTO_VAULT");
    unsetenv(kWhisperIdleVariable);
  }

  base::TempDir dir;
  std::shared_ptr<shell::FakeShell> fake = std::make_shared<shell::FakeShell>();
  shell::AppHandle app{fake};
};

TEST_F(ReaperStartTest, ZeroLogsTheDisabledLineAndStartsNoThread) {
  setenv(kWhisperIdleVariable, "0", 1);
  base::log::Capture log;
  ASSERT_TRUE(app_setup(app).has_value());
  EXPECT_TRUE(
      log.contains(base::log::Level::info, kTarget,
                   "transcription: idle-unload disabled; the resident transcription model stays warm for the "
                   "session"));
  const auto state = app.try_state<AppState>();
  ASSERT_NE(state, nullptr);
  // The speech companion, built beside the test program, adds the fast English provider after it.
  EXPECT_EQ(state->provider_registry->providers().size(), transcriber::find_asr_sidecar() ? 2u : 1u);
  EXPECT_EQ(state->provider_registry->providers().front(), state->whisper_provider);
  EXPECT_EQ(state->model_dirs->user_models_dir, dir.path() / "data" / "ing.kelvanto.app" / "models");
}

TEST_F(ReaperStartTest, ANumberStartsTheReaperThread) {
  setenv(kWhisperIdleVariable, " 300 ", 1);
  ASSERT_TRUE(app_setup(app).has_value());
  // The thread registers its name in its own time, so the test polls for up to 100 × 20 ms = 2 s.
  bool running = false;
  for (int i = 0; i < 100 && !running; ++i) {
    const auto names = base::registered_thread_names();
    running = std::find(names.begin(), names.end(), "whisper-reaper") != names.end();
    if (!running) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(running);
}

// With 0 no reaper runs that could empty the slot first. The first shutdown finds no model and
// must not log the line; the second finds the one installed by hand.
TEST_F(ReaperStartTest, ShutdownUnloadsTheSpeechModelAndSaysSoOnlyWhenOneWasLoaded) {
  setenv(kWhisperIdleVariable, "0", 1);
  ASSERT_TRUE(app_setup(app).has_value());
  const auto state = app.try_state<AppState>();
  constexpr std::string_view line = "shutdown: unloaded resident whisper model before exit (KVT-2616)";
  base::log::Capture log;
  shutdown_resident_engines(app);
  EXPECT_FALSE(log.contains(base::log::Level::info, "kelvanto_lib", line));

  setenv("KELVANTO_TEST_WHISPER_ENGINE", R"({"segments": []})", 1);
  std::ofstream(dir / "model.bin") << "scripted";
  auto model = transcriber::load_whisper_context(dir / "model.bin", "tiny");
  unsetenv("KELVANTO_TEST_WHISPER_ENGINE");
  ASSERT_TRUE(model);
  state->whisper_provider->resident().lock().install(std::move(*model));
  shutdown_resident_engines(app);
  EXPECT_TRUE(log.contains(base::log::Level::info, "kelvanto_lib", line));
  EXPECT_TRUE(state->whisper_provider->resident().lock().empty());
}

}  // namespace
}  // namespace kelvanto::app
