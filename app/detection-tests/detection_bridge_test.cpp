// Meeting detection in the real program, against the private PulseAudio daemon of the test run:
// recording clients stand in for meeting applications.
#include <gtest/gtest.h>

#include <cstdlib>

#include "program_harness.hpp"
#include "recording_clients.hpp"

namespace kelvanto::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::EventStream;
using testing::Program;
using testing::ProgramEnvironment;
using testing::TempDir;
using Clock = std::chrono::steady_clock;
using testing::Child;
using testing::recorder;

// Gives each test its own directory for data, vault and home, while the sound daemon is shared
// with the other tests. The recorders a test starts are therefore seen by the program of that test
// through the common daemon.
class DetectionBridgeTest : public ::testing::Test {
 protected:
  // Builds a fresh copy per call, so a test can change variables before it hands the result to
  // start().
  ProgramEnvironment environment() const {
    ProgramEnvironment env{{{"XDG_DATA_HOME", (dir.path() / "data").string()},
                            {"KELVANTO_VAULT", (dir.path() / "vault").string()},
                            {"HOME", (dir.path() / "home").string()},
                            {"KELVANTO_LOG", "info,kelvanto=debug"}},
                           std::nullopt};
    // Copied only when set, since a std::string can't be made from getenv's null. The recorders
    // inherit the test's whole environment, so these values point the program at the same daemon
    // as they use.
    for (const char* name : {"PULSE_SERVER", "XDG_RUNTIME_DIR", "PULSE_RUNTIME_PATH"}) {
      if (const char* value = std::getenv(name)) env.variables[name] = value;
    }
    return env;
  }

  std::unique_ptr<Program> start(const ProgramEnvironment& env) {
    auto program = std::make_unique<Program>(env);
    // EXPECT, because ASSERT can't be used in a function that returns a value. After a failure the
    // caller still gets the program and stops at its own first ASSERT.
    EXPECT_TRUE(program->wait_for_bridge()) << program->error_output();
    return program;
  }

  // True once `text` is in the log `times` times, looking for up to 20 s.
  static bool log_count_reaches(const Program& program, std::string_view text, std::size_t times) {
    // 1000 rounds of 20 ms. Each round counts afresh in the whole log, so lines written before the
    // call count too.
    for (int i = 0; i < 1000; ++i) {
      const auto log = program.error_output();
      std::size_t count = 0;
      for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++count;
      if (count >= times) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  // Outlives the program and the event stream, which are locals of the test body and go before the
  // fixture's members do.
  TempDir dir;
};

TEST_F(DetectionBridgeTest, AZoomClientPromptsAfterThreeSecondsAndEndsFiveSecondsAfterItStops) {
  auto program = start(environment());
  ASSERT_TRUE(program->wait_for_log("detection watcher started")) << program->error_output();
  // Connected before the client starts, so the detection can't be announced before anyone listens.
  EventStream events(*program);
  ASSERT_TRUE(events.wait_connected());

  // Read before the client is spawned: the measured time includes its start-up and can't come out
  // shorter than the debounce. Only the lower bound is tested; the 60 s are slack for a slow
  // machine.
  const auto began = Clock::now();
  auto zoom = recorder({"application.process.binary=zoom"});
  ASSERT_TRUE(zoom->running());
  const auto detected = events.wait_event("meeting:detected", std::chrono::seconds(60));
  ASSERT_TRUE(detected.has_value()) << program->error_output();
  EXPECT_GE(Clock::now() - began, 3s);
  // Compared as text, so key order and digits count. 0.70000005 is the single-precision value just
  // above the one nearest to 0.7; a plain 0.7 would fail here.
  EXPECT_EQ(
      *detected,
      R"({"platform":"zoom","app_label":"Zoom","bundle_id":"us.zoom.xos","confidence":0.70000005,"instance_id":0})");

  // Taken before stop(), which returns only once the client has exited, so the bound holds from
  // the earliest moment the stream can end.
  const auto stopped = Clock::now();
  zoom->stop();
  const auto ended = events.wait_event("meeting:ended", std::chrono::seconds(60));
  ASSERT_TRUE(ended.has_value()) << program->error_output();
  EXPECT_GE(Clock::now() - stopped, 5s);
  EXPECT_EQ(*ended, R"({"platform":"zoom","app_label":"Zoom","instance_id":0})");
}

TEST_F(DetectionBridgeTest, AnUnknownClientIsGenericUnderItsDesktopName) {
  // Lies under the program's XDG_DATA_HOME, in the applications directory of the desktop entry
  // standard. The file name without ".desktop" is the id the client reports, and Name becomes the
  // expected app_label. Written before the start, so it is there however early entries are read.
  testing::write_file(dir.path() / "data" / "applications" / "org.example.rec.desktop",
                      "[Desktop Entry]\nType=Application\nName=Example Recorder\nExec=true\n");
  auto program = start(environment());
  ASSERT_TRUE(program->wait_for_log("detection watcher started")) << program->error_output();
  EventStream events(*program);
  ASSERT_TRUE(events.wait_connected());
  // The id travels in libpulse's PULSE_PROP variable instead of a --property argument; the map
  // only adds to the inherited environment.
  auto client = recorder({}, {{"PULSE_PROP", "application.id=org.example.rec"}});
  const auto detected = events.wait_event("meeting:detected", std::chrono::seconds(60));
  ASSERT_TRUE(detected.has_value()) << program->error_output();
  EXPECT_EQ(
      *detected,
      R"({"platform":"generic","app_label":"Example Recorder","bundle_id":"org.example.rec","confidence":0.6,"instance_id":0})");
}

TEST_F(DetectionBridgeTest, OurOwnIdentifierNeverPrompts) {
  // The tick lines are debug lines of their own target.
  auto env = environment();
  env.variables["KELVANTO_LOG"] = "info,kelvanto=debug,meeting_detected=debug";
  auto program = start(env);
  ASSERT_TRUE(program->wait_for_log("detection watcher started")) << program->error_output();
  EventStream events(*program);
  ASSERT_TRUE(events.wait_connected());
  auto own = recorder({"application.id=ing.kelvanto.app"});
  // Three tick lines with it: more than the start debounce has passed.
  ASSERT_TRUE(log_count_reaches(*program, R"(tick: mic={"ing.kelvanto.app"})", 3)) << program->error_output();
  // An absence proves something only after the ticks above: by then a prompt would have been due.
  EXPECT_EQ(events.text().find("meeting:detected"), std::string::npos);
  // Goes further than the missing event. With detection switched off a meeting is still logged as
  // started, so this line shows that our own client isn't even tracked.
  EXPECT_EQ(program->error_output().find("started source="), std::string::npos);
}

TEST_F(DetectionBridgeTest, DetectionSwitchedOffStillTracksAndTheEndStillEmits) {
  auto program = start(environment());
  ASSERT_TRUE(program->wait_for_log("detection watcher started")) << program->error_output();
  // Switched off before the client starts, so no prompt can slip out first.
  ASSERT_TRUE(program->invoke("set_detection_enabled", R"({"enabled": false})").contains("ok"));
  EventStream events(*program);
  ASSERT_TRUE(events.wait_connected());
  auto zoom = recorder({"application.process.binary=zoom"});
  // With no event to wait for, the log line is the sign that the start was tracked; stopping the
  // client earlier could leave nothing to end.
  ASSERT_TRUE(
      log_count_reaches(*program, "started source=us.zoom.xos app=Zoom confidence=0.70 instance=0", 1))
      << program->error_output();
  zoom->stop();
  ASSERT_TRUE(events.wait_event("meeting:ended", std::chrono::seconds(60)).has_value())
      << program->error_output();
  EXPECT_EQ(events.text().find("meeting:detected"), std::string::npos);
}

TEST_F(DetectionBridgeTest, StartedBeforeTheSoundServerItDetectsOnceTheServerIsUp) {
  // A second private daemon on a socket that does not exist yet.
  const auto state = dir.path() / "late";
  fs::create_directories(state);
  // Mode 0700, whatever the umask left, as this directory also serves as the daemon's home and
  // runtime directory.
  fs::permissions(state, fs::perms::owner_all);
  const auto socket = state / "native";
  auto env = environment();
  // Replaces the value copied from the test run, so the program looks for a socket nobody has
  // opened yet.
  env.variables["PULSE_SERVER"] = "unix:" + socket.string();
  auto program = start(env);
  // The daemon may start only after this line; otherwise it could be up in time and the late case
  // would go untested.
  ASSERT_TRUE(program->wait_for_log("falling back to process-only")) << program->error_output();
  EventStream events(*program);
  ASSERT_TRUE(events.wait_connected());

  // The null sink's monitor is wrapped as late_mic and made the default source, so the recorder
  // has something to record without any sound hardware.
  testing::write_file(state / "daemon.pa",
                      "load-module module-native-protocol-unix auth-anonymous=1 socket=" + socket.string() +
                          "\nload-module module-null-sink sink_name=late_null\n"
                          "load-module module-remap-source source_name=late_mic "
                          "master=late_null.monitor\nset-default-source late_mic\n");
  // Used for the daemon and for the recorder, so both meet at the late socket.
  const std::map<std::string, std::string> daemon_env{{"HOME", state.string()},
                                                      {"XDG_RUNTIME_DIR", state.string()},
                                                      {"PULSE_RUNTIME_PATH", (state / "runtime").string()},
                                                      {"PULSE_STATE_PATH", (state / "state").string()},
                                                      {"PULSE_SERVER", "unix:" + socket.string()}};
  // Staying in the foreground keeps the spawned pid the daemon's own, which Child needs to stop
  // it. "-n" with "-F" loads only the script above, and the idle time of -1 keeps the daemon up
  // while it has no clients.
  Child daemon({"pulseaudio", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
                "--disable-shm=yes", "-n", "-F", (state / "daemon.pa").string()},
               daemon_env);
  ASSERT_TRUE(daemon.running());
  // Waits at most 10 s for the socket, since a recorder started too early would find no server.
  // Running out isn't checked here; the detection below would then fail.
  for (int i = 0; i < 500 && !fs::exists(socket); ++i) std::this_thread::sleep_for(20ms);
  auto zoom = recorder({"application.process.binary=zoom"}, daemon_env);
  const auto detected = events.wait_event("meeting:detected", std::chrono::seconds(60));
  ASSERT_TRUE(detected.has_value()) << program->error_output();
  EXPECT_NE(detected->find(R"("bundle_id":"us.zoom.xos")"), std::string::npos);
  zoom->stop();
  // Locals are destroyed in reverse order, so without this the daemon would be stopped while the
  // program was still running.
  program.reset();
}

}  // namespace
}  // namespace kelvanto::app
