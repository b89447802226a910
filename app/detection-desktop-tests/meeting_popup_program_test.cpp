// The desktop program on a virtual display and session bus, with a private sound server: stand-in
// windows of Zoom and Slack are read through AT-SPI and X11, and the prompt window is checked as
// other X clients see it.
#include <gtest/gtest.h>
#include <spawn.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "kelvanto_test_paths.hpp"
#include "program_harness.hpp"
#include "x11_probe.hpp"

// POSIX leaves it to the program to declare this variable; Child reads it to build the environment
// of its processes.
extern char** environ;

namespace kelvanto::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using shell_gtk::testing::X11Probe;

class Child {
 public:
  // The child gets this process's environment without the names in `unset`, and with the values in
  // `set` replacing inherited ones. With NO_AT_BRIDGE in `unset`, an inherited NO_AT_BRIDGE=1 is
  // dropped. A name in both lists is still passed, with the value from `set`.
  Child(std::vector<std::string> args, const std::map<std::string, std::string>& set,
        const std::vector<std::string>& unset) {
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) {
      const std::string entry = *e;
      // Cuts at the first equals sign, so A=b=c has the name A.
      const auto name = entry.substr(0, entry.find('='));
      if (std::find(unset.begin(), unset.end(), name) == unset.end() && !set.contains(name))
        env_text.push_back(entry);
    }
    for (const auto& [name, value] : set) env_text.push_back(name + "=" + value);
    // Both arrays point into env_text and args, which must stay unchanged until the spawn. Each
    // ends with a null pointer, as exec expects.
    std::vector<char*> envp, argv;
    for (auto& entry : env_text) envp.push_back(entry.data());
    envp.push_back(nullptr);
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Only standard output is discarded; errors of the child still appear in the test's own
    // output.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    // The p variant searches PATH for a name without a slash, such as parecord, while the copied
    // programs come with their full path. Failure is a nonzero return value, and pid_ = -1 then
    // makes running() false and stop() do nothing.
    if (posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Child() { stop(); }
  // May be called repeatedly: tests stop a recorder midway and the destructor calls this again.
  // Resetting pid_ keeps the second call from signalling a pid that has been reaped and may belong
  // to another process by then.
  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  // Tells that the spawn succeeded and stop() has not been called; it does not ask the system
  // about the process.
  bool running() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

// Translates the window's own corner (0, 0) into root coordinates. That gives the place on the
// screen even when a window manager has put the window inside a frame, where its plain geometry
// would be relative to that frame.
std::optional<std::pair<int, int>> root_position(Display* display, Window window) {
  int x = 0, y = 0;
  Window child = 0;
  if (!XTranslateCoordinates(display, window, DefaultRootWindow(display), 0, 0, &x, &y, &child))
    return std::nullopt;
  return std::pair{x, y};
}

// The program's log holds `text` within `limit`: pages load slowly on a busy machine.
bool log_within(const testing::Program& program, std::string_view text, std::chrono::seconds limit) {
  // The log is searched before the clock is checked, so text that is already there is found
  // whatever the limit.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (program.error_output().find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// Supplies the program's environment and the helper processes a call consists of: application
// windows, processes without a window, and sound recorders that claim an application's name.
class MeetingPopupProgramTest : public ::testing::Test {
 protected:
  testing::ProgramEnvironment environment() const {
    testing::ProgramEnvironment env;
    env.variables = {{"HOME", dir.path().string()},
                     {"XDG_DATA_HOME", (dir.path() / "data").string()},
                     {"KELVANTO_VAULT", (dir.path() / "vault").string()},
                     {"KELVANTO_LOG", "info,kelvanto=debug"}};
    // The sound server's variables are passed on as well, so the program watches the same server
    // that the recorders, which inherit the whole environment, connect to.
    for (const char* name : {"DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "GDK_BACKEND", "NO_AT_BRIDGE", "GTK_A11Y",
                             "WEBKIT_DISABLE_COMPOSITING_MODE", "LIBGL_ALWAYS_SOFTWARE", "ASAN_OPTIONS",
                             "PULSE_SERVER", "XDG_RUNTIME_DIR", "PULSE_RUNTIME_PATH"}) {
      if (const char* value = std::getenv(name)) env.variables[name] = value;
    }
    return env;
  }

  // The stand-in copied (never linked) under `name`, run with the accessibility bridge on.
  std::unique_ptr<Child> standin(const std::string& name, const std::string& menu, const std::string& item,
                                 const std::string& title) {
    // /proc/<pid>/exe names the target of a symlink, not the link, so only a copy makes the
    // process appear under the wanted name.
    const auto copy = dir.path() / "bin" / name;
    fs::create_directories(copy.parent_path());
    fs::copy_file(KELVANTO_STANDIN_WINDOW, copy, fs::copy_options::overwrite_existing);
    return std::make_unique<Child>(std::vector<std::string>{copy.string(), menu, item, title},
                                   std::map<std::string, std::string>{},
                                   std::vector<std::string>{"NO_AT_BRIDGE", "GTK_A11Y"});
  }

  // Another process of the application, without a window: a copy of sleep under its program name.
  std::unique_ptr<Child> windowless(const std::string& name) {
    const auto copy = dir.path() / "helpers" / name;
    fs::create_directories(copy.parent_path());
    fs::copy_file("/bin/sleep", copy, fs::copy_options::overwrite_existing);
    return std::make_unique<Child>(std::vector<std::string>{copy.string(), "600"},
                                   std::map<std::string, std::string>{}, std::vector<std::string>{});
  }

  // Opens a real capture stream whose application.process.binary property carries the given name,
  // so the sound server attributes the recording to that application. The sound goes to /dev/null
  // and the stream lasts until the Child is stopped.
  static std::unique_ptr<Child> recorder(const std::string& binary) {
    return std::make_unique<Child>(
        std::vector<std::string>{"parecord", "--raw", "--property=application.process.binary=" + binary,
                                 "/dev/null"},
        std::map<std::string, std::string>{}, std::vector<std::string>{});
  }

  testing::TempDir dir;
};

TEST_F(MeetingPopupProgramTest, InCallStandInsPromptAtNinetyPercentAndThePopupSitsTopRight) {
  X11Probe probe;
  ASSERT_TRUE(probe.connected());
  auto zoom_window = standin("zoom", "Meeting", "Mute Audio", "Zoom Meeting");
  auto slack_window = standin("slack", "-", "-", "Huddle in #general");
  ASSERT_TRUE(zoom_window->running() && slack_window->running());

  testing::Program program(environment(), {"--bridge", "127.0.0.1:0"});
  ASSERT_TRUE(program.wait_for_bridge(60s)) << program.error_output();
  ASSERT_TRUE(program.wait_for_log("accessibility tcc state: Granted")) << program.error_output();
  // The stream has to be connected before a recorder starts, or the event could be sent before
  // anyone listens.
  testing::EventStream events(program);
  ASSERT_TRUE(events.wait_connected());

  // The windows have been open since before the program started; the capture stream is what is
  // added now, and the detection is awaited after it.
  auto zoom = recorder("zoom");
  const auto detected = events.wait_event("meeting:detected", std::chrono::seconds(60));
  ASSERT_TRUE(detected.has_value()) << program.error_output();
  // Compared as exact text. 0.90000004 is the single-precision value one step above the one
  // closest to 0.9, so a change in how the score is calculated can show up here even if it still
  // rounds to 0.9.
  EXPECT_EQ(
      *detected,
      R"({"platform":"zoom","app_label":"Zoom","bundle_id":"us.zoom.xos","confidence":0.90000004,"instance_id":0})");

  Window popup = 0;
  // Allows about 30 s, since the window may appear some time after the event.
  for (int i = 0; i < 300 && !popup; ++i) {
    const auto found = probe.windows_titled("Meeting detected");
    if (!found.empty()) popup = found[0];
    if (!popup) std::this_thread::sleep_for(100ms);
  }
  ASSERT_NE(popup, 0U) << program.error_output();
  EXPECT_EQ(probe.size(popup), (std::pair{360, 132}));
  Display* display = XOpenDisplay(nullptr);
  ASSERT_NE(display, nullptr);
  std::optional<std::pair<int, int>> at;
  // The window may be moved after it has been mapped, so its place is polled for about 5 s. With a
  // width of 360, x = 904 puts its right edge at 1264. The last reading stays in `at` for the
  // check below to print.
  for (int i = 0; i < 100; ++i) {
    at = root_position(display, popup);
    if (at == std::pair{904, 40}) break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(at, (std::pair{904, 40}));
  // The prompt must not take the keyboard focus from what the user is working in.
  Window focused = 0;
  int revert = 0;
  XGetInputFocus(display, &focused, &revert);
  EXPECT_NE(focused, popup);
  XCloseDisplay(display);

  auto slack = recorder("slack");
  // Both prompts were made; the second is Slack's huddle.
  for (int i = 0; i < 500 && events.text().find("slack_huddles") == std::string::npos; ++i)
    std::this_thread::sleep_for(20ms);
  // Zoom is still capturing, so this is a second meeting beside the first, and its instance_id
  // goes from 0 to 1.
  EXPECT_NE(
      events.text().find(
          R"({"platform":"slack_huddles","app_label":"Slack","bundle_id":"com.tinyspeck.slackmacgap","confidence":0.90000004,"instance_id":1})"),
      std::string::npos)
      << events.text();

  // Nothing is being captured by the program in this test, so the end of the sound streams brings
  // meeting:ended and not the end prompt.
  zoom->stop();
  slack->stop();
  ASSERT_TRUE(events.wait_event("meeting:ended", std::chrono::seconds(60)).has_value())
      << program.error_output();
  bool hidden = false;
  for (int i = 0; i < 300 && !hidden; ++i) {
    hidden = probe.windows_titled("Meeting detected").empty();
    if (!hidden) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(hidden);
}

// Browser renderers, Electron helpers and second instances share their application's identity and
// start before the window's process: every process of the identity is probed.
TEST_F(MeetingPopupProgramTest, WindowsOfAnIdentitysLaterProcessesAreFound) {
  // Started ahead of the windows. A probe that stopped at the first chrome process would meet this
  // copy of sleep and find no window.
  auto chrome_helper = windowless("chrome");
  auto slack_helper = windowless("slack");
  ASSERT_TRUE(chrome_helper->running() && slack_helper->running());
  auto meet_window = standin("chrome", "-", "-", "Meet - Weekly sync");
  auto slack_window = standin("slack", "-", "-", "Huddle in #general");
  ASSERT_TRUE(meet_window->running() && slack_window->running());

  testing::Program program(environment(), {"--bridge", "127.0.0.1:0"});
  ASSERT_TRUE(program.wait_for_bridge(60s)) << program.error_output();
  ASSERT_TRUE(program.wait_for_log("accessibility tcc state: Granted")) << program.error_output();
  testing::EventStream events(program);
  ASSERT_TRUE(events.wait_connected());

  // A capturing Firefox with the Meet page in Chrome's window process.
  auto firefox = recorder("firefox");
  const auto detected = events.wait_event("meeting:detected", std::chrono::seconds(60));
  ASSERT_TRUE(detected.has_value()) << program.error_output();
  // The platform comes from the title of Chrome's window while the bundle id names Firefox, the
  // application that captures, so one detection joins evidence from two applications.
  EXPECT_NE(detected->find(R"("platform":"google_meet")"), std::string::npos) << *detected;
  EXPECT_NE(detected->find(R"("bundle_id":"org.mozilla.firefox","confidence":0.90000004)"), std::string::npos)
      << *detected;

  auto slack = recorder("slack");
  for (int i = 0; i < 500 && events.text().find("slack_huddles") == std::string::npos; ++i)
    std::this_thread::sleep_for(20ms);
  EXPECT_NE(
      events.text().find(
          R"("platform":"slack_huddles","app_label":"Slack","bundle_id":"com.tinyspeck.slackmacgap","confidence":0.90000004)"),
      std::string::npos)
      << events.text();
}

// The pages in their GTK windows: "Meeting detected" declines by itself after 10 s and goes; the close
// of "Meeting ended" waits for the page while it asks, and goes ahead once it has been answered.
TEST_F(MeetingPopupProgramTest, ThePromptPagesAnswerInTheirWindowsAndHoldTheEndPromptsClose) {
  X11Probe probe;
  ASSERT_TRUE(probe.connected());
  testing::Program program(environment(), {"--bridge", "127.0.0.1:0"});
  ASSERT_TRUE(program.wait_for_bridge(60s)) << program.error_output();
  ASSERT_TRUE(program.wait_for_log("detection watcher started")) << program.error_output();
  ASSERT_TRUE(program.invoke("acknowledge_recording_consent").contains("ok"));
  testing::EventStream events(program);
  ASSERT_TRUE(events.wait_connected());
  // Waits up to about 30 s until windows with the title exist (`present` true) or none do (false).
  // With one window found, empty() is false, which differs from true and ends a wait for presence.
  // After a timeout it returns the current list, so callers have to check the result.
  const auto wait_windows = [&](const std::string& title, bool present) {
    for (int i = 0; i < 600; ++i) {
      const auto found = probe.windows_titled(title);
      if (found.empty() != present) return found;
      std::this_thread::sleep_for(50ms);
    }
    return probe.windows_titled(title);
  };

  auto zoom = recorder("zoom");
  ASSERT_TRUE(events.wait_event("meeting:detected", 60s).has_value()) << program.error_output();
  const auto popup = wait_windows("Meeting detected", true);
  ASSERT_EQ(popup.size(), 1U) << program.error_output();
  // Taken when polling first sees the window, which can be a little after the page began its
  // countdown. The lower bound is therefore 9 s and not the full 10.
  const auto shown = std::chrono::steady_clock::now();
  EXPECT_TRUE(wait_windows("Meeting detected", false).empty());
  EXPECT_GE(std::chrono::steady_clock::now() - shown, 9s);
  // The null shows that the prompt itself has been withdrawn, not just its window hidden.
  EXPECT_EQ(program.invoke("current_meeting_prompt"), nlohmann::json({{"ok", nullptr}}));
  EXPECT_TRUE(probe.size(popup[0]).has_value()) << "hidden, not closed";

  // With a capture running, the end of Zoom's sound leads to meeting:end_prompt, a question to the
  // user, where the first test got meeting:ended.
  ASSERT_TRUE(program.invoke("start_capture").contains("ok"));
  zoom->stop();
  ASSERT_TRUE(events.wait_event("meeting:end_prompt", 60s).has_value()) << program.error_output();
  const auto ended = wait_windows("Meeting ended", true);
  ASSERT_EQ(ended.size(), 1U) << program.error_output();
  EXPECT_EQ(probe.size(ended[0]), (std::pair{360, 132}));
  // Once the page shows its prompt it holds the close; the request reaches it and it keeps recording.
  ASSERT_TRUE(log_within(program, "window popup_end holds its closes", 60s)) << program.error_output();
  probe.request_close(ended[0]);
  // This line marks that the page has given its answer; the checks after it rely on the prompt
  // being settled.
  ASSERT_TRUE(log_within(program, "window popup_end lets go its closes", 60s)) << program.error_output();
  EXPECT_EQ(program.invoke("current_meeting_end_prompt"), nlohmann::json({{"ok", nullptr}}));
  EXPECT_TRUE(wait_windows("Meeting ended", false).empty());
  EXPECT_TRUE(probe.size(ended[0]).has_value()) << "hidden, not closed";
  EXPECT_EQ(program.invoke("capture_status")["ok"]["state"], "recording");

  // Nothing asked any more: the close goes ahead.
  bool gone = false;
  // The close is requested again on each pass, for about 10 s, until the window no longer has a
  // size, which means it has been destroyed and not merely hidden.
  for (int i = 0; i < 500 && !gone; ++i) {
    probe.request_close(ended[0]);
    gone = !probe.size(ended[0]).has_value();
    if (!gone) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(gone);
  // Closing the window leaves the recording alone; it takes stop_capture to end it.
  EXPECT_EQ(program.invoke("capture_status")["ok"]["state"], "recording");
  EXPECT_TRUE(program.invoke("stop_capture").contains("ok"));
}

}  // namespace
}  // namespace kelvanto::app
