// The real program on a display: a recording started and stopped from its tray menu.
#include <gtest/gtest.h>

#include <cstdlib>

#include "program_harness.hpp"
#include "status_notifier_watcher.hpp"

namespace kelvanto::app {
namespace {

using namespace std::chrono_literals;
using shell_gtk::testing::StatusNotifierWatcher;

// A single input that delivers a constant signal in real time. default_input refers to the id 0 of
// that device, so the recording needs no real microphone.
constexpr std::string_view kFakeAudio = R"({
  "devices": [{"id": 0, "name": "Fake Mic", "input": true,
               "format": {"rate": 16000, "channels": 1, "sample": "F32"},
               "signal": {"kind": "constant", "value": 0.2}, "pacing": "realtime", "chunk": 320}],
  "default_input": 0})";

class TrayRecordingTest : public ::testing::Test {
 protected:
  // Besides building the variables this writes audio.json and creates the runtime folder, so it
  // has to be called before the program starts. Home, data and vault all lie in the test's own
  // folder, which is why the test can expect exactly one note at the end.
  testing::ProgramEnvironment environment() const {
    testing::write_file(dir.path() / "audio.json", std::string(kFakeAudio));
    const auto runtime = dir.path() / "run";
    std::filesystem::create_directories(runtime);
    std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
    testing::ProgramEnvironment env;
    env.variables = {{"HOME", dir.path().string()},
                     {"XDG_DATA_HOME", (dir.path() / "data").string()},
                     {"XDG_RUNTIME_DIR", runtime.string()},
                     {"KELVANTO_VAULT", (dir.path() / "vault").string()},
                     {"KELVANTO_TEST_AUDIO", (dir.path() / "audio.json").string()}};
    // A variable that is unset here is left out, not passed on as empty.
    for (const char* name : {"DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "GDK_BACKEND", "NO_AT_BRIDGE", "GTK_A11Y",
                             "WEBKIT_DISABLE_COMPOSITING_MODE", "LIBGL_ALWAYS_SOFTWARE", "ASAN_OPTIONS"}) {
      if (const char* value = std::getenv(name)) env.variables[name] = value;
    }
    return env;
  }

  // Clicks the entry with this label; false when the menu has none.
  static bool click(StatusNotifierWatcher& watcher, const std::pair<std::string, std::string>& item,
                    const std::string& label) {
    // The menu is fetched anew on each call, so the id belongs to its current state. A disabled
    // entry counts as missing, which lets callers repeat the call until the entry becomes usable.
    for (const auto& entry : watcher.menu(item)) {
      if (entry.label == label && entry.enabled) return watcher.click(item, entry.id);
    }
    return false;
  }

  // Gives up after 200 tries 100 ms apart, about 20 s plus the time the calls take.
  static bool wait_for_state(const testing::Program& program, std::string_view state) {
    for (int attempt = 0; attempt < 200; ++attempt) {
      if (program.invoke("capture_status")["ok"]["state"] == state) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  testing::TempDir dir;
};

TEST_F(TrayRecordingTest, StartAndStopFromTheMenuMakeANote) {
  // The watcher must own its name before the program starts, because the program looks for a panel
  // while starting and runs on without a tray if there is none.
  StatusNotifierWatcher watcher;
  ASSERT_TRUE(watcher.owns_name());
  testing::Program program(environment(), {"--bridge", "127.0.0.1:0"});
  ASSERT_TRUE(program.wait_for_bridge(60s)) << program.error_output();
  const auto item = watcher.wait_for_item(20s);
  ASSERT_TRUE(item.has_value()) << program.error_output();
  ASSERT_TRUE(program.invoke("acknowledge_recording_consent").contains("ok"));

  // Tries for about 5 s, since the entry may not be there or enabled yet.
  bool clicked = false;
  for (int attempt = 0; attempt < 50 && !clicked; ++attempt) {
    clicked = click(watcher, *item, "Start recording now");
    if (!clicked) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(clicked);
  ASSERT_TRUE(wait_for_state(program, "recording")) << program.error_output();
  // Lets the recording run for half a second before it is stopped.
  std::this_thread::sleep_for(500ms);

  clicked = false;
  // "Stop recording" is disabled while nothing records, so this click succeeds only once the tray
  // has followed the change of state.
  for (int attempt = 0; attempt < 50 && !clicked; ++attempt) {
    clicked = click(watcher, *item, "Stop recording");
    if (!clicked) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(clicked);
  ASSERT_TRUE(wait_for_state(program, "idle"));
  // The state can be idle before the note is listed, so the list gets about 10 s to fill. The
  // check after it then catches a second note as well as a missing one.
  for (int attempt = 0; attempt < 100 && program.invoke("list_notes")["ok"].empty(); ++attempt) {
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(program.invoke("list_notes")["ok"].size(), 1u) << program.error_output();
  // A null under "ok" is success without a value; the exit code below shows that the shutdown
  // itself went well.
  EXPECT_EQ(program.invoke("quit_app"), nlohmann::json({{"ok", nullptr}}));
  EXPECT_EQ(program.wait_for_exit(30s), 0) << program.error_output();
}

}  // namespace
}  // namespace kelvanto::app
