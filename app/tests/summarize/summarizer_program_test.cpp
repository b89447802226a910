// The real program with the scripted fake companion beside a copy of it.

#include <gtest/gtest.h>

#include "../program_harness.hpp"
#include "fake_companion/fake_companion_script.hpp"
#include "kelvanto_test_paths.hpp"

namespace kelvanto::app {
namespace {

namespace fs = std::filesystem;
using kelvanto::testing::FakeCompanionScript;
using kelvanto::testing::process_running;
using nlohmann::json;
using testing::Program;
using testing::ProgramEnvironment;
using testing::TempDir;

// A hard link keeps the copy cheap; /proc/self/exe then names the copy's folder.
void place(const fs::path& from, const fs::path& to) {
  std::error_code error;
  // The error code overload turns a failed link, for example across file systems, into a plain
  // copy instead of an exception. The copy does throw if it fails as well.
  fs::create_hard_link(from, to, error);
  if (error) fs::copy_file(from, to);
}

// Each test runs a private copy of the program from its own folder. The companion is left out
// until install_companion puts it beside that copy, so a test decides whether the program finds
// one.
class SummarizerProgramTest : public ::testing::Test {
 protected:
  SummarizerProgramTest() {
    fs::create_directories(bin());
    place(KELVANTO_BINARY, bin() / "kelvanto");
    std::ofstream(model()) << "not really a model";
  }

  fs::path bin() const { return dir.path() / "bin"; }
  fs::path model() const { return dir.path() / "model.gguf"; }
  fs::path sidecar() const { return bin() / "kelvanto-summarize-sidecar"; }
  void install_companion() const { place(KELVANTO_FAKE_COMPANION, sidecar()); }

  // The default memory is 16 * 1024^3 bytes. The low-memory case passes half of that, 8589934592.
  ProgramEnvironment environment(const FakeCompanionScript& fake,
                                 const std::string& memory = "17179869184") const {
    ProgramEnvironment env{{{"XDG_DATA_HOME", (dir.path() / "data").string()},
                            {"KELVANTO_VAULT", (dir.path() / "vault").string()},
                            {"HOME", (dir.path() / "home").string()},
                            {"KELVANTO_LOG", "info"},
                            {"KELVANTO_SUMMARIZE_MODEL", model().string()},
                            {"KELVANTO_TEST_TOTAL_MEMORY_BYTES", memory}},
                           std::nullopt,
                           bin() / "kelvanto"};
    // Applied last and by assignment, so a variable of the script replaces one of the same name
    // above.
    for (const auto& [name, value] : fake.variables()) env.variables[name] = value;
    return env;
  }

  static void quit(Program& program) {
    EXPECT_EQ(program.invoke("quit_app"), json({{"ok", nullptr}}));
    EXPECT_EQ(program.wait_for_exit(), 0) << program.error_output();
  }

  TempDir dir;
};

TEST_F(SummarizerProgramTest, StartUpWarmsTheResidentCompanion) {
  install_companion();
  // The companion writes one line to standard error and then serves requests, so the warm-up
  // succeeds although something was printed there.
  FakeCompanionScript fake("err loading weights\nserve {}\n");
  Program program(environment(fake));
  ASSERT_TRUE(program.wait_for_bridge()) << program.error_output();
  ASSERT_TRUE(program.wait_for_log("preload: resident summariser daemon warm (model loaded)"))
      << program.error_output();

  EXPECT_EQ(fake.starts(), 1);
  EXPECT_EQ(fake.argv(1), (std::vector<std::string>{sidecar().string(), "--serve"}));
  const auto env = fake.env(1);
  EXPECT_EQ(env.at("KELVANTO_SUMMARIZE_IDLE_SECS"), "600");
  EXPECT_EQ(env.at("KELVANTO_CHAT_CTX_CEIL"), "16384");
  // Compared byte for byte, with the closing newline that ends a request. The empty "lines" array
  // means the warm-up gives the companion nothing to summarise.
  EXPECT_EQ(fake.request(1, 1), R"({"model_path":")" + model().string() +
                                    R"(","lines":[],"max_input_tokens":6000,"max_output_tokens":1024})"
                                    "\n");
  // Taken while the program runs, so that the same process can be looked up again after the quit.
  const pid_t companion = fake.pid(1);
  EXPECT_TRUE(process_running(companion));
  quit(program);
  EXPECT_FALSE(process_running(companion));
  // Quitting ends the companion without sending it another request.
  EXPECT_FALSE(fake.has_request(1, 2));
}

TEST_F(SummarizerProgramTest, CompanionDyingOnTheWarmUpRequest) {
  install_companion();
  // The companion reads the request and exits without an answer. Its line on standard error is
  // expected in the brackets of the logged failure, after the note that its output closed.
  FakeCompanionScript fake("err model file is truncated\nread\nexit 1\n");
  Program program(environment(fake));
  ASSERT_TRUE(program.wait_for_bridge()) << program.error_output();
  EXPECT_TRUE(
      program.wait_for_log("preload: summariser warmup failed (resident sidecar closed stdout: model file is "
                           "truncated); will lazy-load / one-shot on first analyze"))
      << program.error_output();
  EXPECT_FALSE(process_running(fake.pid(1)));
  quit(program);
  // Counted after the exit, so a restart at any moment of the run would show as a second start.
  EXPECT_EQ(fake.starts(), 1);
}

TEST_F(SummarizerProgramTest, QuitDoesNotWaitForAHungWarmUp) {
  install_companion();
  // The companion starts a further process, reads the request and then never answers, which leaves
  // the warm-up waiting while the quit arrives.
  FakeCompanionScript fake("holder 60000\nread\nsleep 60000\n");
  Program program(environment(fake));
  ASSERT_TRUE(program.wait_for_bridge()) << program.error_output();
  // Waits up to 500 * 20 ms = 10 s for the request to arrive. Quitting sooner would not test a
  // warm-up already under way.
  for (int i = 0; i < 500 && !fake.has_request(1, 1); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(fake.has_request(1, 1));
  quit(program);
  EXPECT_FALSE(process_running(fake.pid(1)));
  const pid_t holder = fake.holder_pid(1);
  // A missing process id must fail here, or the next check could pass without having looked at a
  // real process.
  ASSERT_GT(holder, 0);
  EXPECT_FALSE(process_running(holder));
  // No success line shows that the quit came during the warm-up and not after it.
  EXPECT_EQ(program.error_output().find("daemon warm"), std::string::npos);
}

TEST_F(SummarizerProgramTest, WarmUpSkipsWhatIsMissing) {
  struct Case {
    bool companion;
    std::string memory;
    bool model;
    std::string line;
  };
  // Each case takes away one condition and keeps the other two, so the logged line can have only
  // one cause.
  const Case cases[] = {
      {false, "17179869184", true, "preload: summariser sidecar not installed; skipping summariser preload"},
      {true, "17179869184", false, "preload: summariser model not downloaded; skipping summariser preload"},
      {true, "8589934592", true,
       "preload: skipped on low-RAM machine; models will lazy-load on first analyze (KVT-330)"},
  };
  for (const auto& c : cases) {
    // Each case starts without the companion, whatever the one before it installed.
    std::error_code ignored;
    fs::remove(sidecar(), ignored);
    if (c.companion) install_companion();
    if (!c.model) fs::remove(model());
    FakeCompanionScript fake("serve {}\n");
    Program program(environment(fake, c.memory));
    ASSERT_TRUE(program.wait_for_bridge()) << program.error_output();
    EXPECT_TRUE(program.wait_for_log(c.line)) << program.error_output();
    quit(program);
    // Read after the exit: the companion must not have been started at any point, not just before
    // the log line.
    EXPECT_EQ(fake.starts(), 0) << c.line;
    // Puts the model back for the next case, since this one may have removed it.
    std::ofstream(model()) << "model";
  }
}

}  // namespace
}  // namespace kelvanto::app
