// The test-only event hook of the loopback bridge: present only with KELVANTO_TEST_EMIT=1, behind
// the token, and its body reaches the event stream as emitted by the program itself.

#include <gtest/gtest.h>

#include "program_harness.hpp"

namespace kelvanto::app {
namespace {

using nlohmann::json;
using testing::EventStream;
using testing::Program;
using testing::ProgramEnvironment;
using testing::TempDir;

// Without the hook the variable is left out entirely, not set to another value. The bridge is
// already up when this returns, so callers can post at once.
std::unique_ptr<Program> start(const TempDir& dir, bool with_hook) {
  std::map<std::string, std::string> variables{{"XDG_DATA_HOME", (dir.path() / "data").string()},
                                               {"KELVANTO_VAULT", (dir.path() / "vault").string()},
                                               {"HOME", (dir.path() / "home").string()}};
  if (with_hook) variables.emplace("KELVANTO_TEST_EMIT", "1");
  auto program =
      std::make_unique<Program>(ProgramEnvironment{std::move(variables), std::nullopt, std::nullopt});
  EXPECT_TRUE(program->wait_for_bridge()) << program->error_output();
  return program;
}

// Gives the HTTP status, or 0 when no response came at all. As 0 is no HTTP status, a lost
// connection fails the comparison instead of passing for an answer.
int post_emit(const Program& program, const std::string& event, const std::string& body,
              bool with_token = true) {
  auto http = program.client();
  httplib::Headers headers;
  if (with_token) headers.emplace("Authorization", "Bearer " + program.token());
  const auto response = http.Post(("/test/emit/" + event).c_str(), headers, body, "application/json");
  return response ? response->status : 0;
}

void quit(Program& program) {
  EXPECT_EQ(program.invoke("quit_app"), json({{"ok", nullptr}}));
  EXPECT_EQ(program.wait_for_exit(), 0) << program.error_output();
}

TEST(TestEmitBridge, WithTheVariableABodyIsPublishedAsTheNamedEvent) {
  TempDir dir;
  auto program = start(dir, true);
  EventStream events(*program);
  // The stream has to be connected before the first post, or the event could go out with nobody
  // listening.
  ASSERT_TRUE(events.wait_connected());
  EXPECT_EQ(post_emit(*program, "capture:fault", R"({"message": "mic <lost>"})"), 204);
  // The space after the colon is gone and the angle brackets are unchanged: the body is parsed and
  // written out again, not passed on as text.
  EXPECT_EQ(events.wait_event("capture:fault"), R"({"message":"mic <lost>"})");
  EXPECT_EQ(post_emit(*program, "capture:started", ""), 204);
  // An empty body is accepted and becomes a null payload.
  EXPECT_EQ(events.wait_event("capture:started"), "null");
  EXPECT_EQ(post_emit(*program, "capture:fault", "{not json"), 400);
  // The body is valid here, so the refusal comes from the missing token alone.
  EXPECT_EQ(post_emit(*program, "capture:fault", "{}", false), 401);
  quit(*program);
}

TEST(TestEmitBridge, WithoutTheVariableThePathIsNotFound) {
  TempDir dir;
  auto program = start(dir, false);
  // Sent with the token, so the 404 speaks of the path and not of a refused caller.
  EXPECT_EQ(post_emit(*program, "capture:fault", "{}"), 404);
  quit(*program);
}

}  // namespace
}  // namespace kelvanto::app
