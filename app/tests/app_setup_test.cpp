/*
 * Runs app_setup against a fake shell and temporary folders, and checks what start-up leaves
 * behind: the registered AppState, the fitted main window, the tray and the activation policy. The
 * fixture sets the environment and builds the window first; a test then writes the settings or
 * obstacles it needs before it calls app_setup, because files written later would miss start-up.
 * Results are read back through the handle's state, the fake shell's records or captured log
 * lines. Start-up also spawns threads, so tests wait for, or stop and join, those whose timing
 * could disturb a check.
 */
#include "kelvanto/app/app_setup.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "kelvanto/app/app_state.hpp"
#include "kelvanto/base/log.hpp"
#include "kelvanto/base/thread_name.hpp"
#include "kelvanto/shell/app_config.hpp"
#include "kelvanto/shell/fake_shell.hpp"
#include "program_harness.hpp"

namespace kelvanto::app {
namespace {

// Points the data folder and the vault into a temporary folder for one test.
class AppSetupTest : public ::testing::Test {
 protected:
  // ASSERT_TRUE returns from its function and so cannot be used in a constructor: a failed window
  // build is recorded, but the test body still runs. The window has to exist before app_setup,
  // which resizes and places it.
  AppSetupTest() {
    setenv("XDG_DATA_HOME", (dir.path() / "data").c_str(), 1);
    setenv("KELVANTO_VAULT", (dir.path() / "vault").c_str(), 1);
    fake->set_monitor({{1440, 900}, {0, 0}, 1.0});
    EXPECT_TRUE(app.build_window(shell::main_window_options()).has_value());
  }
  // The state is null when a test never got as far as registering it, hence the check. The
  // variables are removed, not put back to what they were before the test.
  ~AppSetupTest() override {
    // The sampler must not be the one that lets the shell go.
    if (const auto state = app.try_state<AppState>()) state->metrics_handle->thread.stop_and_join();
    unsetenv("XDG_DATA_HOME");
    unsetenv("KELVANTO_VAULT");
  }

  std::filesystem::path app_data() const { return dir.path() / "data" / "ing.kelvanto.app"; }

  // Members are destroyed in reverse order: the handle first, then this reference to the shell,
  // and the folder last, once the fixture no longer uses the files in it.
  testing::TempDir dir;
  std::shared_ptr<shell::FakeShell> fake = std::make_shared<shell::FakeShell>();
  shell::AppHandle app{fake};
};

TEST_F(AppSetupTest, RegistersTheStateAndFitsTheMainWindow) {
  ASSERT_TRUE(app_setup(app).has_value());
  const auto state = app.try_state<AppState>();
  ASSERT_NE(state, nullptr);
  EXPECT_EQ(state->app_data_dir, app_data());
  // The vault path comes straight from KELVANTO_VAULT, and the resolution records that the
  // override decided it.
  EXPECT_EQ(state->vault_path.read(), dir.path() / "vault");
  EXPECT_EQ(state->vault_resolution.read(), settings::VaultResolution::EnvOverride);
  EXPECT_NE(state->current_vault.read(), nullptr);
  EXPECT_EQ(*state->diarize_models_dir, app_data() / "models" / "diarize");
  EXPECT_EQ(*state->summarize_models_dir, app_data() / "models" / "summarize");
  EXPECT_EQ(*state->embed_models_dir, app_data() / "models" / "embed");
  EXPECT_TRUE(state->gallery_writer->value.has_value());
  EXPECT_TRUE(state->gallery_reader->value.has_value());
  ASSERT_NE(state->diarizer, nullptr);
  // The worker names itself once it runs, which may be a moment after the spawn returned.
  const auto named = [] {
    const auto threads = base::registered_thread_names();
    return std::find(threads.begin(), threads.end(), "resident-diarizer") != threads.end();
  };
  // Polls for at most 500 × 10 ms, about 5 s, and stops as soon as the name shows up; the check
  // after it turns a time-out into a failure.
  for (int i = 0; i < 500 && !named(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(named());
  EXPECT_NE(state->cohort, nullptr);
  // The Dock icon is only touched when the settings ask to hide it.
  EXPECT_EQ(fake->activation_policy(), shell::ActivationPolicy::regular);

  const auto window = app.webview_window("main")->snapshot();
  // On the 1440 × 900 monitor the height becomes 810, nine tenths of 900, and the width 900 is
  // centred: (1440 − 900) / 2 = 270. The window sits above the vertical middle, with 31 over it
  // and 59 under its inner area.
  EXPECT_EQ(window->inner_size, (shell::LogicalSize{900, 810}));
  EXPECT_EQ(window->position, (shell::LogicalPosition{270, 31}));

  // A second run keeps the record registered first.
  ASSERT_TRUE(app_setup(app).has_value());
  // Compares the pointers, so a second state with equal contents would fail.
  EXPECT_EQ(app.try_state<AppState>(), state);
}

TEST_F(AppSetupTest, TheRecorderTakesTheScriptedDevicesOfTheTestVariable) {
  if (!KELVANTO_FAKE_AUDIO_HOST) GTEST_SKIP() << "built without the fake audio host";
  const auto script = dir.path() / "audio.json";
  {
    std::ofstream out(script);
    out << R"({"devices": [{"id": 0, "name": "Scripted Mic"}], "default_input": 0})";
  }
  setenv("KELVANTO_TEST_AUDIO", script.c_str(), 1);
  // The result is kept and checked only after the variable is unset: a failing ASSERT returns at
  // once and would leave the variable set for later tests.
  const bool set_up = app_setup(app).has_value();
  unsetenv("KELVANTO_TEST_AUDIO");
  ASSERT_TRUE(set_up);
  const auto state = app.try_state<AppState>();
  // The lock is declared after the state pointer and so released before it, while the mutex it
  // holds still exists.
  std::lock_guard lock(state->recorder_slot->mutex);
  auto& recorder = state->recorder_slot->value;
  auto started = recorder.start(dir.path() / "take.flac", {});
  ASSERT_TRUE(started.has_value()) << started.error().message();
  EXPECT_EQ(started->source, "Scripted Mic");
  EXPECT_TRUE(recorder.stop().has_value());
}

TEST_F(AppSetupTest, HidesTheDockIconWhenTheSettingsSaySo) {
  testing::write_file(app_data() / "settings.json", R"({"hide_dock_icon": true})");
  ASSERT_TRUE(app_setup(app).has_value());
  EXPECT_EQ(fake->activation_policy(), shell::ActivationPolicy::accessory);
}

TEST_F(AppSetupTest, AnUnusableGalleryDoesNotStopStartUp) {
  // A plain file stands where the gallery needs a folder, so both the writer and the reader fail
  // to open.
  testing::write_file(app_data() / "voiceid", "not a folder");
  base::log::Capture log;
  ASSERT_TRUE(app_setup(app).has_value());
  const auto state = app.try_state<AppState>();
  ASSERT_NE(state, nullptr);
  EXPECT_FALSE(state->gallery_writer->value.has_value());
  EXPECT_FALSE(state->gallery_reader->value.has_value());
  EXPECT_EQ(log.count(base::log::Level::warn, "kelvanto_lib", "voice-id gallery unavailable: gallery db: "),
            1U);
  // One cause gives one warning: the reader's failure is not logged on top of the writer's.
  EXPECT_EQ(log.count(base::log::Level::warn, "kelvanto_lib", "voice-id gallery reader unavailable"), 0U);
  EXPECT_NE(state->cohort, nullptr);  // the cohort does not depend on the gallery
}

// The start-up warm-up and sweeps must not keep the state alive: their thread would then tear it
// down on its own, possibly while the program exits.
TEST_F(AppSetupTest, TheStateGoesWithTheLastHandleAndTakesTheWarmUpWithIt) {
  std::weak_ptr<AppState> weak;
  {
    // Uses its own shell and handle, because the fixture's would outlive the block and the test
    // could not see the state go.
    const auto shell = std::make_shared<shell::FakeShell>();
    shell->set_monitor({{1440, 900}, {0, 0}, 1.0});
    shell::AppHandle other{shell};
    ASSERT_TRUE(other.build_window(shell::main_window_options()).has_value());
    ASSERT_TRUE(app_setup(other).has_value());
    weak = other.try_state<AppState>();
    ASSERT_FALSE(weak.expired());
    // The sampler is joined first so that it cannot hold the last reference when the block ends;
    // the temporary from lock() is gone by the end of this statement.
    weak.lock()->metrics_handle->thread.stop_and_join();
  }
  EXPECT_TRUE(weak.expired());
  const auto threads = base::registered_thread_names();
  // The name is gone from the registry as soon as the state is, so teardown has to wait for the
  // warm-up thread to finish.
  EXPECT_EQ(std::count(threads.begin(), threads.end(), "preload-resident-models"), 0);
}

TEST_F(AppSetupTest, InstallsTheTrayFromTheSettingsAndFollowsMetricsTicks) {
  testing::write_file(app_data() / "settings.json", R"({"detection_enabled": false})");
  ASSERT_TRUE(app_setup(app).has_value());
  const auto tray = fake->tray();
  ASSERT_TRUE(tray.has_value());
  EXPECT_EQ(tray->items.size(), 13u);
  // The entry offers the opposite of the current setting: detection is off in the file, so it
  // reads "Enable".
  EXPECT_EQ(tray->items[9].text, "Enable meeting detection");
  EXPECT_EQ(tray->items[0].text, "CPU —  ·  Mem —");
  {
    std::lock_guard lock(app.try_state<AppState>()->tray_state.mutex);
    EXPECT_NE(app.try_state<AppState>()->tray_state.value, nullptr);
  }
  // Only the tick below may reach the tray.
  app.try_state<AppState>()->metrics_handle->thread.stop_and_join();

  (void)app.emit("metrics:tick",
                 nlohmann::ordered_json::parse(
                     R"({"cpu_pct":12.5,"mem_mb":1536,"processes":[],"history":[],"has_data":true,)"
                     R"("poll_interval_ms":3000,"max_samples":600,"cpu_count":4})"));
  // 12.5 is rounded up to 13, and 1536 MB / 1024 gives 1.5 GB. The tray is read right after emit,
  // so the listener must have run by the time emit returns.
  EXPECT_EQ(fake->tray()->items[0].text, "CPU 13%  ·  Mem 1.5 GB");
  EXPECT_EQ(fake->tray()->tooltip, "Kelvanto — CPU 13%  ·  Mem 1.5 GB");
}

TEST_F(AppSetupTest, WithoutAnIndicatorHostStartUpGoesOnWithoutATray) {
  fake->set_tray_available(false);
  // Capturing starts before app_setup, since the error is logged during that call.
  base::log::Capture log;
  ASSERT_TRUE(app_setup(app).has_value());
  EXPECT_TRUE(log.contains(base::log::Level::error, "kelvanto_lib",
                           "tray icon install failed: no status notifier host is available"));
  ASSERT_NE(app.try_state<AppState>(), nullptr);
  EXPECT_FALSE(fake->tray().has_value());
  // A tick with no tray is ignored.
  (void)app.emit("metrics:tick", nlohmann::ordered_json::parse(
                                     R"({"cpu_pct":1,"mem_mb":1,"processes":[],"history":[],"has_data":true,)"
                                     R"("poll_interval_ms":3000,"max_samples":600,"cpu_count":4})"));
}

}  // namespace
}  // namespace kelvanto::app
