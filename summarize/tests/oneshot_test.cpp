/*
 * Runs run_sidecar_once against a scripted fake companion and checks one whole exchange: request
 * on standard input, progress on standard error, JSON reply on standard output, and the exit
 * status worked into the error text. The FakeCompanionScript has to exist before the call, and
 * afterwards it gives back the arguments, request bytes and pids it recorded. The failure tests
 * then break the exchange at different stages, from encoding and starting to writing and waiting.
 */
#include "kelvanto/summarize/oneshot.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "fake_companion/fake_companion_script.hpp"
#include "kelvanto_test_paths.hpp"

namespace kelvanto::summarize {
namespace {

using testing::FakeCompanionScript;
using testing::process_running;
using testing::wait_not_running;

const std::filesystem::path kFake = KELVANTO_FAKE_COMPANION;

// A small valid request; tests that need a blocked write or an encoding failure alter a copy.
SummaryRequest request() {
  SummaryRequest r;
  r.model_path = "/models/model.gguf";
  r.lines = {{"Ana", "Let's ship it."}};
  return r;
}

// Environment variables belong to the whole process, so the time-out is cleared both before and
// after each test, or a limit of one second would leak into the next.
class OneshotTest : public ::testing::Test {
 protected:
  void SetUp() override { ::unsetenv("KELVANTO_SUMMARIZE_IPC_TIMEOUT_SECS"); }
  void TearDown() override { SetUp(); }
};

TEST_F(OneshotTest, ReplyWithProgressInOrder) {
  // The free text between the progress lines must not reach the callback, and the spaces and empty
  // line after the JSON must not spoil the reply.
  FakeCompanionScript fake(
      "read\n"
      "err @@KVPROG 1 2\n"
      "err loading\n"
      "err @@KVPROG 2 2\n"
      "out {\"summary\":{\"title\":\"Plan\"}}  \n"
      "out \n");
  std::mutex mutex;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> seen;
  const auto reply = run_sidecar_once(kFake, request(), [&](std::uint64_t done, std::uint64_t total) {
    std::lock_guard lock(mutex);
    seen.emplace_back(done, total);
  });
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->summary->title, "Plan");
  EXPECT_EQ(seen, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{1, 2}, {2, 2}}));
  // No arguments, and the request without a line feed: the end of input ends it.
  EXPECT_EQ(fake.argv(1), std::vector<std::string>{kFake.string()});
  EXPECT_EQ(fake.request(1, 1), *encode_request(request()));
  EXPECT_FALSE(process_running(fake.pid(1)));
}

TEST_F(OneshotTest, FailuresGiveTheirTexts) {
  std::string lines;
  for (int i = 1; i <= 22; ++i) lines += "err line " + std::to_string(i) + "   \n";
  std::string last20;
  for (int i = 3; i <= 22; ++i) last20 += (i > 3 ? " | line " : "line ") + std::to_string(i);
  struct Case {
    std::string name;
    std::string script;
    std::string error;
  };
  // An error member is returned alone, whatever the exit status. Otherwise a reply counts only
  // with status 0, so "{}" followed by exit 2 fails. Output that does not decode is reported
  // through the exit status too, not as a parse error.
  const Case cases[] = {
      {"error and status 1", "read\nerr bad\nout {\"error\":\"model missing\"}\nexit 1\n", "model missing"},
      {"nothing and status 0", "read\nerr only this\n", "sidecar exited with exit status: 0: only this"},
      {"killed by a signal", "read\nerr dying\nsignal KILL\n", "sidecar exited with signal: 9 (SIGKILL): dying"},
      {"not json and status 0", "read\nout {\"summary\":\n", "sidecar exited with exit status: 0: "},
      {"wrong type", "read\nout {\"degraded\":\"no\"}\n", "sidecar exited with exit status: 0: "},
      {"reply but status 2", "read\nout {}\nexit 2\n", "sidecar exited with exit status: 2: "},
      {"more than twenty lines", "read\n" + lines + "exit 4\n", "sidecar exited with exit status: 4: " + last20},
  };
  for (const auto& c : cases) {
    FakeCompanionScript fake(c.script);
    const auto reply = run_sidecar_once(kFake, request(), nullptr);
    ASSERT_FALSE(reply) << c.name;
    EXPECT_EQ(reply.error(), c.error) << c.name;
  }
}

TEST_F(OneshotTest, BoundedByTheSummaryTimeout) {
  ::setenv("KELVANTO_SUMMARIZE_IPC_TIMEOUT_SECS", "1", 1);
  struct Case {
    std::string name;
    std::string script;
    bool large_request;
  };
  // The limit has to hold in three places: waiting for the reply, writing the request, and waiting
  // for the exit once the output is closed.
  const Case cases[] = {
      {"hangs after reading", "holder 60000\nread\nsleep 60000\n", false},
      {"never reads its input", "holder 60000\nsleep 60000\n", true},
      {"closes its output and runs on", "holder 60000\nread\nclose-stdout\nsleep 60000\n", false},
  };
  for (const auto& c : cases) {
    FakeCompanionScript fake(c.script);
    SummaryRequest big = request();
    // At least two million bytes of text, more than a pipe takes by default, so the call is stuck
    // writing.
    if (c.large_request) big.lines.assign(20000, {std::nullopt, std::string(100, 'w')});
    const auto reply = run_sidecar_once(kFake, big, nullptr);
    ASSERT_FALSE(reply) << c.name;
    EXPECT_EQ(reply.error(), "sidecar timed out after 1s") << c.name;
    // Nothing the companion started outlives the call (on a slow machine the time-out may come
    // before the holder was started).
    if (const pid_t holder = fake.holder_pid(1, std::chrono::milliseconds(0)); holder > 0) {
      EXPECT_TRUE(wait_not_running(holder)) << c.name;
    }
    // The kill may come before the companion has recorded its pid, so the record is looked for
    // first.
    if (fake.starts() == 1 && std::filesystem::exists(fake.record_dir() / "start-1" / "pid")) {
      EXPECT_FALSE(process_running(fake.pid(1))) << c.name;
    }
  }
}

TEST_F(OneshotTest, CompanionClosingItsInputFailsTheWrite) {
  // More than a pipe holds, so the write is still going when the companion stops reading.
  FakeCompanionScript fake("sleep 200\nclose-stdin\nsleep 500\n");
  SummaryRequest big = request();
  big.lines.assign(5000, {std::nullopt, std::string(100, 'w')});
  // The failure has to arrive as an error text, which also means that SIGPIPE must not end the
  // test process.
  EXPECT_EQ(run_sidecar_once(kFake, big, nullptr).error(), "write request to sidecar: Broken pipe");
}

TEST_F(OneshotTest, StartAndEncodingFailures) {
  EXPECT_EQ(run_sidecar_once("/nonexistent/sidecar", request(), nullptr).error(),
            "spawn sidecar /nonexistent/sidecar: No such file or directory");
  SummaryRequest bad = request();
  // 0xC3 opens a two-byte UTF-8 sequence that nothing completes, so the path cannot be put into
  // JSON.
  bad.model_path = std::string("/\xc3");
  EXPECT_EQ(run_sidecar_once(kFake, bad, nullptr).error(),
            "encode sidecar request: path contains invalid UTF-8 characters");
}

}  // namespace
}  // namespace kelvanto::summarize
