/*
 * Runs real child processes and checks what the parent sees of them: pipe contents, exit codes or
 * ending signals, std::errc errors and deadlines. Most tests start a script with sh(), talk to it
 * through its pipes with write_all, drain_output or LineReader, and then wait for the status. A
 * child that reads to the end of its input finishes only after the parent resets its stdin pipe.
 * Liveness is read from /proc by alive(), which ties these tests to Linux.
 */
#include "kelvanto/platform/subprocess.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "kelvanto/platform/line_reader.hpp"
#include "kelvanto/platform/pipe_io.hpp"
#include "kelvanto/platform/program_run.hpp"

namespace kelvanto::platform {
namespace {

using namespace std::chrono_literals;

// A child running a small shell script: the layer itself starts programs without a shell.
Subprocess sh(const std::string& script, std::vector<std::pair<std::string, std::string>> env = {}) {
  SpawnOptions options;
  options.program = "/bin/sh";
  options.args = {"-c", script};
  options.env = std::move(env);
  auto child = Subprocess::spawn(options);
  EXPECT_TRUE(child.has_value());
  return std::move(*child);
}

// Running, as opposed to gone or a zombie (an orphan's reaper may be slow to collect it).
bool alive(pid_t pid) {
  // For a process that is gone the file does not open, the text stays empty and the result is
  // false.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The name in parentheses may itself hold a ")", so the last one is taken. In "12 (sleep) S 1"
  // it sits at index 9 and the state letter at 11.
  const auto paren = text.rfind(')');
  return paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] != 'Z';
}

TEST(ExitStatusText, NamesCodesAndSignals) {
  struct Case {
    ExitStatus status;
    std::string text;
  };
  const Case cases[] = {
      {{0, std::nullopt, false}, "exit status: 0"},
      {{3, std::nullopt, false}, "exit status: 3"},
      {{std::nullopt, SIGKILL, false}, "signal: 9 (SIGKILL)"},
      {{std::nullopt, SIGSEGV, true}, "signal: 11 (SIGSEGV) (core dumped)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.status.to_string(), c.text);
}

// A variable passed to sh() replaces the inherited one of the same name, while others pass
// through: hence "replaced kept".
TEST(Subprocess, PipesArgumentsEnvironmentAndExitCode) {
  ::setenv("KELVANTO_SUBPROCESS_TEST", "inherited", 1);
  ::setenv("KELVANTO_SUBPROCESS_KEPT", "kept", 1);
  auto child =
      sh("read line; echo \"got $line $KELVANTO_SUBPROCESS_TEST $KELVANTO_SUBPROCESS_KEPT\"; echo oops >&2; "
         "exit 7",
         {{"KELVANTO_SUBPROCESS_TEST", "replaced"}});
  ASSERT_EQ(write_all(child.stdin_pipe().get(), "hello\n", std::nullopt), WriteOutcome::written);
  child.stdin_pipe().reset();
  // Both pipes are read to their end before the wait, because a child blocked on a full pipe would
  // never exit.
  const auto output = drain_output(child.stdout_pipe().get(), child.stderr_pipe().get(), std::nullopt);
  EXPECT_EQ(output.out, "got hello replaced kept\n");
  EXPECT_EQ(output.err, "oops\n");
  EXPECT_EQ(child.wait()->to_string(), "exit status: 7");
  EXPECT_EQ(child.wait()->code, 7);  // reaped once, asked twice
}

// The failed start comes back from spawn() itself, not later as an exit status.
TEST(Subprocess, MissingProgramFailsWithTheSystemError) {
  SpawnOptions options;
  options.program = "/nonexistent/kelvanto-no-such-program";
  const auto child = Subprocess::spawn(options);
  ASSERT_FALSE(child.has_value());
  EXPECT_EQ(child.error(), std::errc::no_such_file_or_directory);
}

TEST(Subprocess, PipesAreNotInheritedByOtherChildren) {
  // While the first child's stdin is open here, a second child must not hold a copy of it:
  // else the first would never see the end of its input.
  auto first = sh("cat >/dev/null; echo done");
  // Held in a variable so that it still runs while the first child's end of input is awaited.
  auto second = sh("sleep 5");
  first.stdin_pipe().reset();
  LineReader reader(first.stdout_pipe().get());
  const auto line = reader.read_line({.deadline = std::chrono::steady_clock::now() + 5s});
  EXPECT_EQ(line.status, LineReader::Status::line);
  EXPECT_EQ(line.line, "done\n");
}

TEST(Subprocess, WritingToAnEndedChildIsAnError) {
  auto child = sh("exit 0");
  // Waiting first makes sure the reading end of the pipe is gone before the write.
  ASSERT_TRUE(child.wait());
  const auto wrote = write_all(child.stdin_pipe().get(), std::string(200000, 'x'), std::nullopt);
  ASSERT_FALSE(wrote.has_value());
  EXPECT_EQ(wrote.error(), std::errc::broken_pipe);
}

TEST(Subprocess, KillingTheGroupEndsGrandchildrenThatHoldThePipes) {
  // The background sleep inherits the shell's stdout, "echo $!" prints its pid, and "wait" keeps
  // the shell alive until the kill.
  auto child = sh("sleep 30 & echo $!; wait");
  LineReader reader(child.stdout_pipe().get());
  const auto line = reader.read_line({.deadline = std::chrono::steady_clock::now() + 5s});
  ASSERT_EQ(line.status, LineReader::Status::line);
  const pid_t grandchild = std::stoi(line.line);
  // Killing the shell alone would leave the sleep holding the pipe for 30 seconds, well past the 5
  // seconds allowed for the end of the stream below.
  child.kill_group();
  EXPECT_EQ(child.wait()->to_string(), "signal: 9 (SIGKILL)");
  // The pipe ends once every holder is gone.
  EXPECT_EQ(reader.read_line({.deadline = std::chrono::steady_clock::now() + 5s}).status,
            LineReader::Status::eof);
  // The pipe can close shortly before the process state changes, so this polls for about one
  // second: 100 rounds of 10 ms.
  for (int i = 0; i < 100 && alive(grandchild); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(alive(grandchild));
}

TEST(Subprocess, ReleasingTheHandleKillsAndReaps) {
  pid_t pid = 0;
  {
    auto child = sh("sleep 30");
    pid = child.pid();
    EXPECT_TRUE(alive(pid));
  }
  EXPECT_FALSE(alive(pid));  // neither running nor a zombie
}

TEST(Subprocess, WaitUntilGivesUpAtTheDeadline) {
  auto child = sh("sleep 30");
  // The outer value tells whether the wait itself worked; the inner one is empty while the child
  // still runs.
  const auto early = child.wait_until(std::chrono::steady_clock::now() + 50ms);
  ASSERT_TRUE(early.has_value());
  EXPECT_FALSE(early->has_value());
  child.kill_group();
  const auto late = child.wait_until(std::chrono::steady_clock::now() + 5s);
  ASSERT_TRUE(late.has_value() && late->has_value());
  EXPECT_EQ((*late)->signal, SIGKILL);
}

TEST(Subprocess, ChildStartsWithSigpipeAtItsDefault) {
  // This process ignores SIGPIPE; the child must not inherit that.
  auto child = sh("trap - PIPE; yes | head -c1 >/dev/null; kill -0 $$; echo $?");
  const auto output = drain_output(child.stdout_pipe().get(), -1, std::chrono::steady_clock::now() + 5s);
  EXPECT_EQ(output.out, "0\n");
  auto yes =
      Subprocess::spawn({.program = "/usr/bin/yes", .stdin_mode = Stdio::null, .stderr_mode = Stdio::null});
  ASSERT_TRUE(yes);
  // yes writes without end, so closing the only reader makes its next write raise SIGPIPE. Were
  // the signal ignored, it would end with an exit code and no signal.
  yes->stdout_pipe().reset();
  // A timeout becomes an empty ExitStatus here, which fails the comparison instead of reading an
  // empty optional.
  EXPECT_EQ(yes->wait_until(std::chrono::steady_clock::now() + 5s)->value_or(ExitStatus{}).signal, SIGPIPE);
}

TEST(DrainOutput, CapsEachStreamButReadsToTheEnd) {
  // Of the 100,000 bytes on stderr, 65,536 are kept and the other 34,464 only read. "out" is
  // written after them, so it arrives only if reading goes on past the cap.
  auto child = sh("head -c 100000 /dev/zero >&2; echo out");
  const auto output = drain_output(child.stdout_pipe().get(), child.stderr_pipe().get(),
                                   std::chrono::steady_clock::now() + 10s, {.err_max = 64 * 1024});
  EXPECT_EQ(output.out, "out\n");
  EXPECT_EQ(output.err.size(), 64u * 1024u);
  EXPECT_TRUE(output.err_truncated);
  EXPECT_FALSE(output.timed_out);
  EXPECT_TRUE(child.wait()->success());
}

TEST(DrainOutput, StopsAtTheDeadline) {
  // The sleep keeps both pipes open, so only the deadline can end the drain; what arrived earlier
  // is still returned.
  auto child = sh("echo early; sleep 30");
  const auto output = drain_output(child.stdout_pipe().get(), child.stderr_pipe().get(),
                                   std::chrono::steady_clock::now() + 200ms);
  EXPECT_EQ(output.out, "early\n");
  EXPECT_TRUE(output.timed_out);
}

// A run that outlives its deadline is killed with all it started; one that floods keeps a bounded part.
TEST(RunProgram, EndsAHungChildAtTheDeadlineAndBoundsAFloodingOne) {
  // Both sleeps hold the output pipe for 300 seconds, so finishing within 10 shows that the
  // background one was ended too.
  SpawnOptions hung{.program = "/bin/sh", .args = {"-c", "echo started; sleep 300 & sleep 300"}};
  const auto started = std::chrono::steady_clock::now();
  auto run = run_program(hung, started + 300ms, {});
  ASSERT_TRUE(run) << run.error().message();
  EXPECT_TRUE(run->timed_out());
  EXPECT_EQ(run->output.out, "started\n");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);

  SpawnOptions flood{.program = "/bin/sh",
                     .args = {"-c", "head -c 50000000 /dev/zero; head -c 50000000 /dev/zero >&2; exit 3"}};
  run = run_program(flood, std::chrono::steady_clock::now() + 60s, {.out_max = 4096, .err_max = 4096});
  ASSERT_TRUE(run) << run.error().message();
  // Code 3 shows the script reached its last command: had reading stopped at 4096 bytes with the
  // pipe open, head would have blocked.
  EXPECT_EQ(run->status, ExitStatus{.code = 3});
  EXPECT_EQ(run->output.out.size(), 4096u);
  EXPECT_EQ(run->output.err.size(), 4096u);
  EXPECT_TRUE(run->output.out_truncated && run->output.err_truncated);

  SpawnOptions missing{.program = "/nonexistent/tool"};
  EXPECT_EQ(run_program(missing, std::nullopt, {}).error(), std::errc::no_such_file_or_directory);
}

TEST(CurrentExecutablePath, IsThisTestProgram) {
  const auto path = current_executable_path();
  ASSERT_TRUE(path);
  EXPECT_EQ(path->filename(), "platform_tests");
}

}  // namespace
}  // namespace kelvanto::platform
