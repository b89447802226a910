/*
 * Drives the tray through a FakeShell that records its menu, tooltip, icons and emitted events, so
 * no desktop is needed. TrayTest builds the state and a two-thread pool and registers both with
 * the app; a test then calls install(), which puts the tray into the shared state where recording
 * changes and metrics ticks look for it. Clicks, ticks and window commands go in at one end, and
 * the recorded tray, the settings file and the log are compared at the other. Blinking runs on its
 * own thread, so those checks poll, and the thread has to be joined before the fixture goes away.
 */
#include "kelvanto/app/tray/tray.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <png.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "../program_harness.hpp"
#include "kelvanto/app/command_dispatcher.hpp"
#include "kelvanto/app/task_runtime.hpp"
#include "kelvanto/app/tray/tray_icons.hpp"
#include "kelvanto/base/log.hpp"
#include "kelvanto/base/thread_name.hpp"
#include "kelvanto/shell/app_config.hpp"
#include "kelvanto/shell/fake_shell.hpp"

namespace kelvanto::app {
namespace {

using namespace std::chrono_literals;
using base::log::Level;
using ::testing::ElementsAre;

// Turns the menu into one line per entry so that order, ids, texts and enabled flags are compared
// in one go. A separator becomes "--" and a disabled entry ends in " (off)".
std::vector<std::string> shown(const shell::FakeShell::TrayRecord& tray) {
  std::vector<std::string> lines;
  for (const auto& item : tray.items) {
    lines.push_back(item.separator ? "--" : item.id + ": " + item.text + (item.enabled ? "" : " (off)"));
  }
  return lines;
}

// The result points into the record passed in. Callers hand over a temporary from tray(), so it
// may be used only within the same statement. An unknown id throws, which fails the test with the
// id in the message.
const shell::FakeShell::TrayItemRecord& item(const shell::FakeShell::TrayRecord& tray, std::string_view id) {
  for (const auto& entry : tray.items) {
    if (entry.id == id) return entry;
  }
  throw std::out_of_range(std::string(id));
}

// A registered state with its settings file in a temporary folder, a main window and a command pool.
class TrayTest : public ::testing::Test {
 protected:
  // The state and the pool are registered with the app here, before install() or a click can need
  // them.
  TrayTest() {
    EXPECT_TRUE(app.build_window(shell::main_window_options()).has_value());
    state->settings_store = std::make_shared<settings::SettingsStore>(dir.path() / "settings.json", settings);
    EXPECT_TRUE(app.manage(state));
    EXPECT_TRUE(app.manage(runtime));
  }
  ~TrayTest() override {
    // The pool goes first, so no job is still running when the blink thread is stopped and joined.
    runtime->shutdown();
    stop_tray_blink(*state);
  }

  // Builds the tray and stores it in the state, as a caller of install_tray has to do itself.
  // Without the second step set_tray_recording and on_metrics_tick_tray would find no tray and
  // change nothing.
  void install(const settings::Settings& from = {}) {
    auto tray = install_tray(app, from, state->detection_handle, state->settings_store);
    ASSERT_TRUE(tray.has_value()) << tray.error();
    std::lock_guard lock(state->tray_state.mutex);
    state->tray_state.value = *tray;
  }

  // Returns a copy, so a test can inspect the frames while the blink thread adds more. Valid only
  // after a tray was installed, because the optional is dereferenced unchecked.
  shell::FakeShell::TrayRecord tray() const { return *fake->tray(); }

  testing::TempDir dir;
  settings::Settings settings;
  std::shared_ptr<shell::FakeShell> fake = std::make_shared<shell::FakeShell>();
  shell::AppHandle app{fake};
  std::shared_ptr<AppState> state = std::make_shared<AppState>();
  std::shared_ptr<TaskRuntime> runtime = std::make_shared<TaskRuntime>(2);
};

// With a setting on, its label offers to turn it off. The resource line is disabled because it
// only displays values, and stop is disabled because nothing is being recorded.
TEST_F(TrayTest, InstallsTheMenuWithLabelsFromTheSettings) {
  settings::Settings on;
  on.system_audio_enabled = true;
  on.detection_enabled = true;
  on.autostart_at_login = true;
  install(on);
  EXPECT_EQ(tray().id, "kelvanto-tray");
  EXPECT_EQ(tray().tooltip, "Kelvanto");
  EXPECT_THAT(shown(tray()),
              ElementsAre("resource_metrics: CPU —  ·  Mem — (off)", "--", "open_main: Open Kelvanto", "--",
                          "start_recording: Start recording now", "stop_recording: Stop recording (off)",
                          "--", "toggle_system_audio: Don't capture system audio", "--",
                          "toggle_detection: Disable meeting detection",
                          "toggle_autostart: Disable launch at login", "--", "quit: Quit Kelvanto"));
  // The fake keeps each icon ever set, in order. The blink test relies on this first entry being
  // the idle icon.
  ASSERT_EQ(tray().icons.size(), 1u);
  EXPECT_EQ(tray().icons[0].png, tray_icon_png());
}

TEST_F(TrayTest, SwitchLabelsFollowTheOffSettings) {
  settings::Settings off;
  off.system_audio_enabled = false;
  off.detection_enabled = false;
  off.autostart_at_login = false;
  install(off);
  EXPECT_EQ(item(tray(), "toggle_system_audio").text, "Capture system audio");
  EXPECT_EQ(item(tray(), "toggle_detection").text, "Enable meeting detection");
  EXPECT_EQ(item(tray(), "toggle_autostart").text, "Enable launch at login");
}

TEST_F(TrayTest, WithATrayClosingTheMainWindowOnlyHidesIt) {
  install();
  EXPECT_FALSE(app.webview_window("main") == std::nullopt);
  // True means that the close was held back: the window still exists and is only hidden. Without a
  // tray the same call returns false, since a hidden window could not be brought back from a menu.
  EXPECT_TRUE(fake->request_close("main"));
  EXPECT_FALSE(app.webview_window("main")->snapshot()->visible);
}

TEST_F(TrayTest, WithoutAnIndicatorHostInstallFailsAndTheMainWindowClosesForReal) {
  fake->set_tray_available(false);
  auto tray = install_tray(app, {}, state->detection_handle, state->settings_store);
  ASSERT_FALSE(tray.has_value());
  EXPECT_EQ(tray.error(), "no status notifier host is available");
  EXPECT_FALSE(fake->request_close("main"));
}

// Below 10 the processor value keeps one decimal, from 10 on it is rounded to a whole number with
// halves going up, as in 12.5 to 13. The choice is made before rounding, so 9.96 prints as 10.0%
// and not 10%. Memory changes to GB at 1024 MB: 1536 / 1024 = 1.5, and 70000 / 1024 = 68.36 prints
// as 68.4.
TEST(TrayResourceTexts, FormatsProcessorAndMemory) {
  struct Case {
    float cpu;
    std::uint32_t mem;
    const char* line;
  };
  for (const auto& c :
       {Case{3.4f, 412, "CPU 3.4%  ·  Mem 412 MB"}, Case{12.5f, 1536, "CPU 13%  ·  Mem 1.5 GB"},
        Case{9.96f, 1023, "CPU 10.0%  ·  Mem 1023 MB"}, Case{10.0f, 1024, "CPU 10%  ·  Mem 1.0 GB"},
        Case{0.0f, 0, "CPU 0.0%  ·  Mem 0 MB"}, Case{250.5f, 70000, "CPU 251%  ·  Mem 68.4 GB"}}) {
    ResourceSnapshot snapshot;
    snapshot.has_data = true;
    snapshot.cpu_pct = c.cpu;
    snapshot.mem_mb = c.mem;
    const auto texts = tray_resource_texts(snapshot);
    EXPECT_EQ(texts.line, c.line);
    EXPECT_EQ(texts.tooltip, std::string("Kelvanto — ") + c.line);
  }
  ResourceSnapshot none;
  // A value without has_data must not show up, so the dashes appear in spite of the 50.
  none.cpu_pct = 50;
  EXPECT_EQ(tray_resource_texts(none).line, "CPU —  ·  Mem —");
  EXPECT_EQ(tray_resource_texts(none).tooltip, "Kelvanto");
}

// Builds a whole metrics payload. The arguments are pasted in as raw JSON, so a test can pass a
// quoted number or a negative one to spoil a single field. `extra` lands just before the closing
// brace and has to bring its own leading comma; doubled braces are fmt's escape for a literal one.
std::string tick(std::string_view cpu, std::string_view mem, std::string_view has_data,
                 std::string_view extra = "") {
  return fmt::format(R"({{"cpu_pct":{},"mem_mb":{},"processes":[{{"name":"kelvanto","pid":7,"cpu_pct":1.0,)"
                     R"("mem_mb":3}}],"history":[{{"cpu_pct":1.0,"mem_mb":3,"ts_ms":1}}],"has_data":{},)"
                     R"("poll_interval_ms":3000,"max_samples":600,"cpu_count":8{}}})",
                     cpu, mem, has_data, extra);
}

TEST_F(TrayTest, MetricsTicksSetTheLineAndTooltip) {
  // Before a tray exists a tick changes nothing and harms nothing.
  on_metrics_tick_tray(app, tick("3.4", "412", "true"));
  install();
  // An unknown extra key is tolerated, so a payload may gain fields without breaking the tray.
  on_metrics_tick_tray(app, tick("3.4", "412", "true", R"(,"later_key":1)"));
  EXPECT_EQ(item(tray(), "resource_metrics").text, "CPU 3.4%  ·  Mem 412 MB");
  EXPECT_FALSE(item(tray(), "resource_metrics").enabled);
  EXPECT_EQ(tray().tooltip, "Kelvanto — CPU 3.4%  ·  Mem 412 MB");

  // Payloads that are not a whole snapshot are dropped.
  for (const auto& bad :
       {std::string("not json"), std::string(R"({"cpu_pct":50,"mem_mb":1,"has_data":true})"),
        tick("\"50\"", "1", "true"), tick("50", "-1", "true")}) {
    // The cases are text that is not JSON, a snapshot with fields left out, a processor value
    // given as a string and a negative memory size. After each one the line of the last good tick
    // must still stand.
    on_metrics_tick_tray(app, bad);
    EXPECT_EQ(item(tray(), "resource_metrics").text, "CPU 3.4%  ·  Mem 412 MB") << bad;
  }
  // A valid snapshot without data is not dropped: it puts the dashes and the plain tooltip back.
  on_metrics_tick_tray(app, tick("0", "0", "false"));
  EXPECT_EQ(item(tray(), "resource_metrics").text, "CPU —  ·  Mem —");
  EXPECT_EQ(tray().tooltip, "Kelvanto");
}

// Counts running blink threads by their registered name, which shows both a doubled thread and one
// left behind.
std::size_t blink_threads() {
  const auto names = base::registered_thread_names();
  return static_cast<std::size_t>(std::ranges::count(names, std::string("kelvanto-tray-blink")));
}

TEST_F(TrayTest, RecordingBlinksTheIconUntilItStops) {
  install();
  set_tray_recording(*state, true);
  // Repeating the call must not start a second thread; the count of one below checks that.
  set_tray_recording(*state, true);
  EXPECT_FALSE(item(tray(), "start_recording").enabled);
  EXPECT_TRUE(item(tray(), "stop_recording").enabled);
  // Four frames: blink, idle, blink, idle.
  for (int waited = 0; waited < 100 && tray().icons.size() < 5; ++waited) std::this_thread::sleep_for(50ms);
  // The wait above lasts up to 100 × 50 ms = 5 s and ends at five icons, the installed one plus
  // four frames.
  EXPECT_EQ(blink_threads(), 1u);
  const auto blinking = tray().icons;
  ASSERT_GE(blinking.size(), 5u);
  for (std::size_t i = 1; i < blinking.size(); ++i) {
    // Index 0 is the icon from the install, so odd indexes are blink frames and even ones idle
    // frames.
    EXPECT_EQ(blinking[i].png, i % 2 == 1 ? tray_icon_blink_png() : tray_icon_png()) << i;
  }

  set_tray_recording(*state, false);
  EXPECT_TRUE(item(tray(), "start_recording").enabled);
  EXPECT_FALSE(item(tray(), "stop_recording").enabled);
  stop_tray_blink(*state);  // waits for the thread
  const auto stopped = tray().icons;
  // Whatever frame was showing at the stop, the idle icon must be the last one set.
  EXPECT_EQ(stopped.back().png, tray_icon_png());
  // Sleeps longer than one blink period, so a thread that was still alive would have added a frame
  // by now.
  std::this_thread::sleep_for(kTrayBlinkPeriod + 100ms);
  EXPECT_EQ(tray().icons.size(), stopped.size());
  EXPECT_EQ(blink_threads(), 0u);

  // A new recording blinks again, blink frame first.
  set_tray_recording(*state, true);
  for (int waited = 0; waited < 100 && tray().icons.size() == stopped.size(); ++waited) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_GT(tray().icons.size(), stopped.size());
  // The list had stopped.size() icons before, so this index is the first frame of the new
  // recording.
  EXPECT_EQ(tray().icons[stopped.size()].png, tray_icon_blink_png());
}

TEST_F(TrayTest, WithoutATrayRecordingChangesNothing) {
  set_tray_recording(*state, true);
  set_tray_recording(*state, false);
  EXPECT_FALSE(fake->tray().has_value());
}

// Each click has to flip the setting, relabel the entry, write the file, log and emit an event.
// The label names the next action: switching detection off makes the entry read "Enable meeting
// detection".
TEST_F(TrayTest, SwitchesInvertSaveLogAndAnnounceTheirSetting) {
  install();
  struct Case {
    const char* id;
    const char* key;
    const char* label;
    const char* log;
    const char* event;
  };
  // Defaults: system audio off, detection on, launch at login off.
  for (const auto& c : {
           Case{"toggle_detection", "detection_enabled", "Enable meeting detection",
                "detection toggle -> false", "tray:detection_toggled"},
           Case{"toggle_system_audio", "system_audio_enabled", "Don't capture system audio",
                "system audio toggle -> true", "tray:system_audio_toggled"},
           Case{"toggle_autostart", "autostart_at_login", "Disable launch at login",
                "autostart toggle -> true (login-item wiring is a follow-up)", "tray:autostart_toggled"},
       }) {
    // A fresh capture for each switch, so the line found comes from this click.
    base::log::Capture log;
    fake->click_tray(c.id);
    // The expected value is read from the log text: "detection toggle -> false" holds no "true"
    // and gives false, the other two give true.
    const bool value = std::string_view(c.log).find("true") != std::string_view::npos;
    EXPECT_EQ(item(tray(), c.id).text, c.label);
    // Read back from disk, so a change kept only in memory would fail here.
    const auto saved = nlohmann::json::parse(testing::read_file(dir.path() / "settings.json"));
    EXPECT_EQ(saved.at(c.key), value) << c.id;
    EXPECT_TRUE(log.contains(Level::info, "kelvanto_lib::tray", c.log)) << c.id;
    ASSERT_FALSE(fake->emitted().empty());
    EXPECT_EQ(fake->emitted().back(), (shell::FakeShell::EmittedEvent{c.event, value ? "true" : "false"}));
  }
}

TEST_F(TrayTest, ASwitchThatCannotBeSavedStillTakesEffect) {
  // The settings folder is a file.
  testing::write_file(dir.path() / "blocked", "");
  // A path below a regular file cannot be created, so each save fails. The store is swapped before
  // install(), which hands it to the tray.
  state->settings_store = std::make_shared<settings::SettingsStore>(dir.path() / "blocked" / "settings.json",
                                                                    settings::Settings{});
  install();
  base::log::Capture log;
  fake->click_tray("toggle_detection");
  EXPECT_EQ(item(tray(), "toggle_detection").text, "Enable meeting detection");
  // The value in memory changes although the write fails; label and event follow it, and the
  // failure is only a warning in the log.
  EXPECT_FALSE(state->settings_store->snapshot().detection_enabled);
  EXPECT_TRUE(log.contains(Level::warn, "kelvanto_lib::settings", "settings write failed at "));
  EXPECT_EQ(fake->emitted().back(), (shell::FakeShell::EmittedEvent{"tray:detection_toggled", "false"}));
}

TEST_F(TrayTest, SettersFromTheWindowRelabelTheTray) {
  install();
  auto table = build_command_table();
  ASSERT_TRUE(table.has_value());
  app.set_command_handler(CommandDispatcher(app, *table, runtime));
  for (const auto& [command, id, label] :
       {std::tuple{"set_detection_enabled", "toggle_detection", "Enable meeting detection"},
        std::tuple{"set_system_audio_enabled", "toggle_system_audio", "Capture system audio"},
        std::tuple{"set_autostart_enabled", "toggle_autostart", "Disable launch at login"}}) {
    // Detection goes from on to off and autostart from off to on. System audio is already off, so
    // its label has to stay as it was.
    const bool enabled = std::string_view(command) == "set_autostart_enabled";
    auto reply = fake->invoke("main", command, fmt::format(R"({{"enabled":{}}})", enabled));
    // The command runs on the pool, so the label may be checked only after the reply. The limit
    // turns a stuck command into a failure instead of a hang.
    ASSERT_EQ(reply.wait_for(10s), std::future_status::ready);
    ASSERT_TRUE(reply.get().has_value()) << command;
    EXPECT_EQ(item(tray(), id).text, label) << command;
  }
  // Drops the dispatcher, which was built with the app and the pool, before the fixture shuts the
  // pool down.
  app.set_command_handler(nullptr);
}

TEST_F(TrayTest, MenuEntriesRunTheirActions) {
  install();
  base::log::Capture log;
  fake->click_tray("start_recording");
  fake->click_tray("stop_recording");
  // Both clicks only queue work, so their log lines are certain to be there only after this.
  runtime->shutdown();  // lets both jobs finish
  EXPECT_TRUE(log.contains(Level::warn, "kelvanto_lib::tray",
                           "tray start_recording failed: ConsentRequired"));
  EXPECT_TRUE(log.contains(Level::warn, "kelvanto_lib::tray", "tray stop_recording failed: not capturing"));

  fake->click_tray("resource_metrics");
  fake->click_tray("no_such_entry");
  EXPECT_TRUE(log.contains(Level::debug, "kelvanto_lib::tray", "unhandled tray menu id: no_such_entry"));
  // A count of one shows that the click on resource_metrics was not reported as unhandled.
  EXPECT_EQ(log.count(Level::debug, "kelvanto_lib::tray", "unhandled tray menu id"), 1u);

  (void)app.webview_window("main")->hide();
  fake->click_tray("open_main");
  EXPECT_TRUE(app.webview_window("main")->snapshot()->visible);
}

TEST_F(TrayTest, QuitStopsDetectionAndExitsWithZero) {
  install();
  // Gives the detection handle a thread that ends only when its stop flag is set, so the quit
  // entry has something real to stop.
  const auto stop = state->detection_handle->thread.stop_flag();
  state->detection_handle->thread.adopt(std::thread([stop] {
    while (!stop->load()) std::this_thread::sleep_for(5ms);
  }));
  fake->click_tray("quit");
  EXPECT_TRUE(stop->load());
  // The run loop hands back the exit code requested by the click.
  EXPECT_EQ(fake->run([](const shell::RunEvent&) {}), 0);
}

// Both icons decode to 61 × 44 RGBA, black on transparent, and differ only in a small spot.
TEST(TrayIcons, AreBlackOnTransparentAndTheBlinkFrameDiffersSlightly) {
  std::vector<std::vector<std::uint8_t>> decoded;
  for (const auto* png : {&tray_icon_png(), &tray_icon_blink_png()}) {
    png_image image{};
    // libpng's simplified reader refuses an image whose version is not set, and the other fields
    // must start at zero.
    image.version = PNG_IMAGE_VERSION;
    ASSERT_TRUE(png_image_begin_read_from_memory(&image, png->data(), png->size()));
    EXPECT_EQ(image.width, 61u);
    EXPECT_EQ(image.height, 44u);
    // Until the next assignment this is the format of the PNG itself; afterwards it is the format
    // requested for the decoded pixels.
    EXPECT_EQ(image.format & PNG_FORMAT_FLAG_ALPHA, PNG_FORMAT_FLAG_ALPHA);
    image.format = PNG_FORMAT_RGBA;
    // The size depends on the format, so it is taken after the change to RGBA: 61 × 44 × 4 = 10736
    // bytes.
    std::vector<std::uint8_t> pixels(PNG_IMAGE_SIZE(image));
    ASSERT_TRUE(png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr));
    decoded.push_back(std::move(pixels));
  }
  // The embedded PNGs must match the drawing code pixel for pixel, so a change to draw_tray_icon
  // needs new PNG data too.
  EXPECT_EQ(decoded[0], draw_tray_icon(TrayIconFrame::idle));
  EXPECT_EQ(decoded[1], draw_tray_icon(TrayIconFrame::blink));
  std::size_t opaque = 0, differing = 0;
  // Steps over whole pixels of four bytes, with alpha at offset 3. A pixel counts as opaque as
  // soon as its alpha is above zero, even if it is partly transparent.
  for (std::size_t at = 0; at < decoded[0].size(); at += 4) {
    for (int channel = 0; channel < 3; ++channel) ASSERT_EQ(decoded[0][at + channel], 0);
    opaque += decoded[0][at + 3] > 0 ? 1 : 0;
    differing += decoded[0][at + 3] != decoded[1][at + 3] ? 1 : 0;
  }
  EXPECT_GT(opaque, 300u);
  // Between 11 and 59 of the 2684 pixels may change: enough to be seen, but still the same icon.
  EXPECT_GT(differing, 10u);
  EXPECT_LT(differing, 60u);
}

}  // namespace
}  // namespace kelvanto::app
