/*
 * Drives a companion that stays up and answers one JSON line per request, with a scripted fake in
 * its place. During an exchange the caller waits for the reply while a drain thread reads standard
 * error, handing progress to the callback and keeping other lines as a tail for error texts. Each
 * test creates its FakeCompanionScript before spawning, as the script decides what the started
 * process does. After a failure the companion is stopped and a fresh one spawned. The last tests
 * cover SidecarLane, which holds a companion under a mutex and can be shut down during an
 * exchange.
 */
#include "kelvanto/summarize/resident.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "fake_companion/fake_companion_script.hpp"
#include "kelvanto/base/thread_name.hpp"
#include "kelvanto_test_paths.hpp"

namespace kelvanto::summarize {
namespace {

using testing::FakeCompanionScript;
using testing::process_running;
using testing::wait_not_running;
using namespace std::chrono_literals;

const std::filesystem::path kFakeCompanion = KELVANTO_FAKE_COMPANION;

// The drain runs on its own thread: its tail is checked once it has caught up.
std::string settled_tail(const ResidentSidecar& sidecar, const std::string& expected) {
  // Polls for up to five seconds, then returns whatever the tail holds, so a mismatch shows in the
  // caller's comparison.
  for (int i = 0; i < 500 && sidecar.stderr_tail() != expected; ++i) std::this_thread::sleep_for(10ms);
  return sidecar.stderr_tail();
}

SummaryRequest warm_up_request() {
  SummaryRequest request;
  request.model_path = "/models/model.gguf";
  return request;
}

class ResidentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("KELVANTO_SUMMARIZE_IPC_TIMEOUT_SECS");
    ::unsetenv("KELVANTO_CHAT_IPC_TIMEOUT_SECS");
  }
  void TearDown() override { SetUp(); }

  // 16ull << 30 is 16 GiB in bytes, enough for the larger context ceiling; the first test finds
  // both settings again in the child's recorded environment.
  static ResidentSidecar spawn() {
    auto sidecar = spawn_resident_summariser(kFakeCompanion, resident_child_env(600, 16ull << 30));
    EXPECT_TRUE(sidecar) << sidecar.error();
    return std::move(*sidecar);
  }
};

TEST_F(ResidentTest, SummaryExchangeWithProgressInOrder) {
  // Progress and reply travel over separate pipes, so nothing orders them between the two. The
  // sleep before the reply gives the drain time to deliver the last progress line while the
  // callback is still in place.
  FakeCompanionScript fake(
      "err loading model\n"
      "read\n"
      "err @@KVPROG 1 3\n"
      "err some free text   \n"
      "err @@KVPROG 2 3\n"
      "err @@KVPROG 3 3\n"
      "sleep 300\n"
      R"(out {"summary":{"title":"Weekly","topics":["a"]},"degraded":false})"
      "\n"
      "serve {\"degraded\":true}\n");
  auto sidecar = spawn();
  std::mutex mutex;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> seen;
  auto first =
      resident_summariser_call(sidecar, warm_up_request(), [&](std::uint64_t done, std::uint64_t total) {
        std::lock_guard lock(mutex);
        seen.emplace_back(done, total);
        // The callback runs on the drain thread.
        EXPECT_EQ(base::current_thread_name(), "resident-summariser-stderr");
      });
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->summary->title, "Weekly");
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(seen, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{1, 3}, {2, 3}, {3, 3}}));
  }
  // The progress lines are missing from the tail and trailing spaces are cut, while text written
  // before the request is kept.
  EXPECT_EQ(settled_tail(sidecar, "loading model | some free text"), "loading model | some free text");

  // The companion stays up for the next request.
  auto second = resident_summariser_call(sidecar, warm_up_request(), nullptr);
  ASSERT_TRUE(second) << second.error();
  EXPECT_TRUE(second->degraded);

  // One start for two requests shows that the same process served both.
  EXPECT_EQ(fake.starts(), 1);
  EXPECT_EQ(fake.argv(1), (std::vector<std::string>{kFakeCompanion.string(), "--serve"}));
  const auto env = fake.env(1);
  EXPECT_EQ(env.at("KELVANTO_SUMMARIZE_IDLE_SECS"), "600");
  EXPECT_EQ(env.at("KELVANTO_CHAT_CTX_CEIL"), "16384");
  // Here a line feed ends the request, because standard input stays open for the next one; the
  // one-shot call sends none.
  EXPECT_EQ(
      fake.request(1, 1),
      R"({"model_path":"/models/model.gguf","lines":[],"max_input_tokens":6000,"max_output_tokens":1024})"
      "\n");
  EXPECT_EQ(fake.request(1, 2), fake.request(1, 1));
}

TEST_F(ResidentTest, ChildEnvironmentFollowsTheMachineSize) {
  struct Case {
    std::uint64_t memory;
    std::string ceiling;
  };
  // The boundary is 8 GiB: 8589934592 bytes still gives 8192, one byte more gives 16384. A size of
  // 0 gives the larger ceiling too.
  const Case cases[] = {{0, "16384"}, {1, "8192"}, {8589934592ull, "8192"}, {8589934593ull, "16384"}};
  for (const auto& c : cases) {
    EXPECT_EQ(resident_child_env(42, c.memory),
              (EnvPairs{{"KELVANTO_SUMMARIZE_IDLE_SECS", "42"}, {"KELVANTO_CHAT_CTX_CEIL", c.ceiling}}))
        << c.memory;
  }
}

TEST_F(ResidentTest, FailedExchangesGiveTheirTexts) {
  struct Case {
    std::string name;
    std::string script;
    bool generate;
    std::string error;  // a prefix when it ends with "…"
  };
  const Case cases[] = {
      {"not json", "reply not json\n", false, "parse resident reply: expected ident at line 1 column 2"},
      {"wrong type", "reply {\"degraded\":1}\n", false,
       "parse resident reply: invalid type: integer `1`, expected a boolean at line 1 column 13"},
      {"error member", "reply {\"summary\":{\"title\":\"x\"},\"error\":\"model file is corrupt\"}\n", false,
       "model file is corrupt"},
      {"dies in flight", "err-repeat 25 line\nread\nexit 1\n", false,
       "resident sidecar closed stdout: line 6 | line 7 | line 8 | line 9 | line 10 | line 11 | line 12 | "
       "line 13 | "
       "line 14 | line 15 | line 16 | line 17 | line 18 | line 19 | line 20 | line 21 | line 22 | line 23 | "
       "line 24 | "
       "line 25"},
      {"killed in flight", "err about to crash\nread\nsignal KILL\n", false,
       "resident sidecar closed stdout: about to crash"},
      {"closes its output", "read\nclose-stdout\nsleep 5000\n", false, "resident sidecar closed stdout: "},
      {"not utf-8", "read\nout-hex 7bff7d0a\n", false,
       "read from resident sidecar: stream did not contain valid UTF-8"},
      {"too long", "read\nout-flood 16777300\n", false, "read from resident sidecar: reply line too long"},
      {"generate error", "reply {\"error\":\"context overflow\"}\n", true, "context overflow"},
      {"generate wrong type", "reply {\"text\":[]}\n", true,
       "parse resident reply: invalid type: sequence, expected a string at line 1 column 8"},
  };
  for (const auto& c : cases) {
    // The lane's user stops a failed companion; the next use starts a fresh one that works.
    FakeCompanionScript fake("[start 1]\n" + c.script + "[start 2]\nserve {}\n");
    auto sidecar = spawn();
    // Both kinds of request go through the same failure cases, each with its own error text.
    const std::string error = c.generate
                                  ? resident_generate(sidecar, "/m.gguf", "sys", "user", 64).error()
                                  : resident_summariser_call(sidecar, warm_up_request(), nullptr).error();
    EXPECT_EQ(error, c.error) << c.name;
    const pid_t pid = fake.pid(1);
    // After some of these failures, such as a reply of the wrong type, the companion may still be
    // running, so stop has to end it.
    sidecar.stop();
    EXPECT_FALSE(process_running(pid)) << c.name;
    auto next = spawn();
    EXPECT_TRUE(resident_summariser_call(next, warm_up_request(), nullptr)) << c.name;
    // Two starts in all: the failed call did not start a replacement by itself.
    EXPECT_EQ(fake.starts(), 2) << c.name;
  }
}

TEST_F(ResidentTest, GenerateGivesTheTextOrNothing) {
  // The sleep lets the drain see the progress line before the reply ends the exchange.
  FakeCompanionScript fake(
      "read\n"
      "err @@KVPROG 1 1\n"
      "sleep 100\n"
      "out {\"text\":\"Kickoff\"}\n"
      "reply {}\n");
  auto sidecar = spawn();
  EXPECT_EQ(resident_generate(sidecar, "/m.gguf", "sys", "usr", 16), "Kickoff");
  // A reply without a text member is a success with an empty string, not an error.
  EXPECT_EQ(resident_generate(sidecar, "/m.gguf", "sys", "usr", 16), "");
  EXPECT_EQ(fake.request(1, 1),
            R"({"kind":"generate","model_path":"/m.gguf","system":"sys","user":"usr","max_new_tokens":16})"
            "\n");
  // A progress line during a generate request is neither reported nor kept as free text.
  EXPECT_EQ(sidecar.stderr_tail(), "");
}

TEST_F(ResidentTest, TimeOutKillsTheCompanionAndWhatItStarted) {
  // The two kinds of request read different variables, so each round sets only its own; the error
  // text is the same for both.
  for (const bool generate : {false, true}) {
    ::setenv(generate ? "KELVANTO_CHAT_IPC_TIMEOUT_SECS" : "KELVANTO_SUMMARIZE_IPC_TIMEOUT_SECS", "1", 1);
    FakeCompanionScript fake("holder 60000\nread\nsleep 60000\n");
    auto sidecar = spawn();
    // The time-out starts with the request; a slow machine must not reach it before the holder runs.
    const pid_t holder = fake.holder_pid(1);
    // Without a running holder the checks after the time-out would prove nothing.
    ASSERT_GT(holder, 0);
    const std::string error = generate
                                  ? resident_generate(sidecar, "/m.gguf", "s", "u", 8).error()
                                  : resident_summariser_call(sidecar, warm_up_request(), nullptr).error();
    EXPECT_EQ(error, "resident chat sidecar timed out after 1s");
    // The time-out killed the group at once, the grandchild that holds the pipes included.
    EXPECT_TRUE(wait_not_running(holder));
    // Checked before stop, so that it is the time-out and not stop that ended the process.
    EXPECT_TRUE(wait_not_running(sidecar.pid()));
    sidecar.stop();
    // Clears the summary limit, so the second round runs with the chat limit alone.
    SetUp();
  }
}

TEST_F(ResidentTest, StopEndsEvenWhenAnEscapedHolderKeepsThePipes) {
  // A pipe reports its end only when the last writer has closed it. The escaped holder keeps it
  // open, so stop must not wait for the drain to reach that end.
  FakeCompanionScript fake("escape-holder 60000\nserve {}\n");
  auto sidecar = spawn();
  ASSERT_TRUE(resident_summariser_call(sidecar, warm_up_request(), nullptr));
  const auto started = std::chrono::steady_clock::now();
  sidecar.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_FALSE(process_running(fake.pid(1)));
  // The holder may outlive stop, so the test ends it itself.
  if (const pid_t holder = fake.holder_pid(1); holder > 0) ::kill(holder, SIGKILL);
}

TEST_F(ResidentTest, WritingToAnEndedCompanionFails) {
  FakeCompanionScript fake("reply {}\nexit 0\n");
  auto sidecar = spawn();
  ASSERT_TRUE(resident_summariser_call(sidecar, warm_up_request(), nullptr));
  // Until the companion has ended, its end of the pipe may still be open and the write could
  // succeed; waiting makes the failure certain.
  ASSERT_TRUE(wait_not_running(fake.pid(1)));
  EXPECT_EQ(resident_summariser_call(sidecar, warm_up_request(), nullptr).error(),
            "write to resident sidecar: Broken pipe");
}

TEST_F(ResidentTest, ProgressAfterTheExchangeReachesNobody) {
  FakeCompanionScript fake(
      "reply {}\n"
      "sleep 200\n"
      "err @@KVPROG 9 9\n"
      "err after\n"
      "reply {}\n");
  auto sidecar = spawn();
  std::atomic<int> calls = 0;
  ASSERT_TRUE(resident_summariser_call(sidecar, warm_up_request(), [&](auto, auto) { ++calls; }));
  // Only the next request lets the companion go on; its progress line then has no callback.
  ASSERT_TRUE(resident_summariser_call(sidecar, warm_up_request(), nullptr));
  // "after" is written behind the progress line, so once it is in the tail the drain has passed
  // that line and a count of zero is final.
  for (int i = 0; i < 100 && sidecar.stderr_tail().empty(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(sidecar.stderr_tail(), "after");
}

TEST_F(ResidentTest, UnreadableStandardErrorIsStillDrained) {
  // After a line that is not UTF-8 the drain keeps reading, so a companion writing far more than
  // a pipe holds is never blocked.
  FakeCompanionScript fake(
      "err before\n"
      "err-hex ff0a\n"
      "err-flood 300000\n"
      "err after\n"
      "reply {}\n");
  ::setenv("KELVANTO_SUMMARIZE_IPC_TIMEOUT_SECS", "20", 1);
  auto sidecar = spawn();
  // With the limit of 20 seconds a blocked companion would fail this call instead of holding it
  // for the default ten minutes.
  ASSERT_TRUE(resident_summariser_call(sidecar, warm_up_request(), nullptr));
  // Lines behind the unreadable one are read but not kept, so "after" is missing from the tail.
  EXPECT_EQ(settled_tail(sidecar, "before"), "before");
}

TEST_F(ResidentTest, LongStderrLinesAreCut) {
  FakeCompanionScript fake("err-flood 20000\nerr \nerr-repeat 1 next\nsleep 100\nreply {}\n");
  auto sidecar = spawn();
  ASSERT_TRUE(resident_summariser_call(sidecar, warm_up_request(), nullptr));
  // Of the 20000 letters the first 8192 are kept and the rest of that line is dropped; it does not
  // come back as further entries, and the next line is whole.
  const std::string expected = std::string(8192, 'e') + " | next 1";
  EXPECT_EQ(settled_tail(sidecar, expected), expected);
}

TEST_F(ResidentTest, MissingProgramAndLocation) {
  // A missing program is reported by the spawn itself, before any request is made.
  const auto missing = spawn_resident_summariser("/nonexistent/kelvanto-summarize-sidecar", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(),
            "spawn resident sidecar /nonexistent/kelvanto-summarize-sidecar: No such file or directory");

  base::TempDir dir;
  EXPECT_EQ(locate_summarizer_sidecar_beside(dir.path() / "kelvanto"), std::nullopt);
  // An empty file is enough: the lookup does not ask whether it can be run.
  std::ofstream(dir.path() / "kelvanto-summarize-sidecar") << "";
  EXPECT_EQ(locate_summarizer_sidecar_beside(dir.path() / "kelvanto"),
            dir.path() / "kelvanto-summarize-sidecar");
  // A bare program name has no directory to look in, so nothing is found.
  EXPECT_EQ(locate_summarizer_sidecar_beside("kelvanto"), std::nullopt);
  // Nothing of that name stands beside this test program.
  EXPECT_EQ(locate_summarizer_sidecar(), std::nullopt);
}

TEST_F(ResidentTest, EncodingFailureSendsNothing) {
  FakeCompanionScript fake("serve {}\n");
  auto sidecar = spawn();
  SummaryRequest request = warm_up_request();
  request.model_path = std::string("/models/\xfe");
  // Each kind of request puts its own prefix before the same encoding error.
  EXPECT_EQ(resident_summariser_call(sidecar, request, nullptr).error(),
            "encode resident request: path contains invalid UTF-8 characters");
  EXPECT_EQ(resident_generate(sidecar, request.model_path, "", "", 1).error(),
            "encode generate request: path contains invalid UTF-8 characters");
  // Stopping first means that no request can still be on its way when the record is checked.
  sidecar.stop();
  EXPECT_FALSE(fake.has_request(1, 1));
}

TEST_F(ResidentTest, LaneEmptiesIntoAStoppedCompanion) {
  FakeCompanionScript fake("serve {}\n");
  SidecarLane lane;
  {
    std::lock_guard lock(lane.mutex);
    lane.sidecar = spawn();
  }
  // The pid is read now because empty clears the optional; the braces above have already released
  // the mutex.
  const pid_t pid = lane.sidecar->pid();
  lane.empty();
  EXPECT_FALSE(lane.sidecar.has_value());
  EXPECT_FALSE(process_running(pid));
}

}  // namespace
}  // namespace kelvanto::summarize

namespace kelvanto::summarize {
namespace {

TEST(SidecarLaneShutDown, EndsAnExchangeInFlightAndRefusesNewCompanions) {
  ::unsetenv("KELVANTO_SUMMARIZE_IPC_TIMEOUT_SECS");
  FakeCompanionScript fake("read\nsleep 60000\n");
  SidecarLane lane;
  std::thread user([&] {
    std::lock_guard lock(lane.mutex);
    // The companion is a local here and lane.sidecar stays empty, so the lane knows of it through
    // lane.spawn.
    auto sidecar = lane.spawn(kFakeCompanion, {});
    ASSERT_TRUE(sidecar) << sidecar.error();
    // Without the shutdown this waits the full ten minutes.
    EXPECT_EQ(resident_summariser_call(*sidecar, warm_up_request(), nullptr).error(),
              "resident sidecar closed stdout: ");
  });
  while (!fake.has_request(1, 1)) std::this_thread::sleep_for(10ms);
  // The loop above has seen the request recorded, so the exchange is under way and the companion
  // will not answer by itself.
  lane.shut_down();
  user.join();
  // The shutdown is final: a later spawn is refused with an error.
  EXPECT_EQ(lane.spawn(kFakeCompanion, {}).error(), "resident sidecar lane shut down");
}

}  // namespace
}  // namespace kelvanto::summarize
