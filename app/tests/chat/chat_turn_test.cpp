// One assistant turn in process, against the scripted fake companion and a real vault.

#include "kelvanto/app/chat/chat_turn.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <thread>

#include "fake_companion/fake_companion_script.hpp"
#include "kelvanto/base/temp_dir.hpp"
#include "kelvanto/retrieval/chat_prompt.hpp"
#include "kelvanto/vault/contacts.hpp"
#include "kelvanto/vault/scan.hpp"
#include "kelvanto_test_paths.hpp"

namespace kelvanto::app {
namespace {

namespace fs = std::filesystem;
using kelvanto::testing::FakeCompanionScript;
using kelvanto::testing::process_running;
using nlohmann::json;

// dump() escapes quotes and newlines inside the output, so one reply stays on one script line
// whatever text it carries.
std::string reply_line(const std::string& output) {
  return "reply " + json{{"text", output}}.dump() + "\n";
}
// Gives a tool call in the text form that the turn picks out of model output. The JSON library
// sorts object keys, so "arguments" comes before "name" in the result.
std::string call(const std::string& name, const json& arguments) {
  return "<tool_call>" + json{{"name", name}, {"arguments", arguments}}.dump() + "</tool_call>";
}

class ChatTurn : public ::testing::Test {
 protected:
  // The memory override reports 16 GiB, under which turns run in the chat lane; one test lowers it
  // to 8 GiB to get the shared lane. The lane wait is cut to one second. The contact file is
  // written before the scan so that the index includes Ana.
  ChatTurn() {
    ::setenv("KELVANTO_TEST_TOTAL_MEMORY_BYTES", "17179869184", 1);
    ::setenv("KELVANTO_CHAT_LANE_WAIT_SECS", "1", 1);
    state.settings_store =
        std::make_shared<settings::SettingsStore>(dir / "settings.json", settings::Settings{});
    state.app_data_dir = dir / "data";
    auto vault = vault::Vault::open(dir / "vault", dir / "index");
    EXPECT_TRUE(vault);
    vault::ContactFrontmatter ana;
    ana.name = "Ana Lee";
    ana.role = "Lead";
    EXPECT_TRUE(vault::write_contact_file((*vault)->root(), "ana-lee", ana, ""));
    EXPECT_TRUE(vault::scan_and_index(**vault));
    state.current_vault.replace(*vault);
    // The temporary stream closes at the end of the statement, so the file is complete before a
    // turn looks at it.
    std::ofstream(model()) << "model";
  }
  // A turn can leave its companion running in either lane, so both are shut down before the
  // members go. Unsetting the variables keeps these values from reaching other tests in the same
  // process.
  ~ChatTurn() override {
    state.chat_lane.shut_down();
    state.summary_lane.shut_down();
    ::unsetenv("KELVANTO_TEST_TOTAL_MEMORY_BYTES");
    ::unsetenv("KELVANTO_CHAT_LANE_WAIT_SECS");
  }

  fs::path model() const { return dir / "model.gguf"; }
  // Hands over the model and companion paths directly, which skips the lookup that run_chat_turn
  // does.
  std::expected<ChatReply, std::string> turn(const std::string& message, bool reset = false) {
    return run_chat_turn_with(state, {model(), KELVANTO_FAKE_COMPANION}, message, std::nullopt, reset);
  }
  // Both numbers count from 1: (2, 1) is the first request to the second companion process.
  static json request(const FakeCompanionScript& fake, int start, int k) {
    return json::parse(fake.request(start, k));
  }

  // Declared before the state, so it is destroyed after it and the settings, vault and index
  // folders outlive their users.
  base::TempDir dir;
  AppState state;
};

// Four outputs ask for a tool and each gets its result. The fifth request is the last one allowed,
// so its output becomes the answer even though it holds another call.
TEST_F(ChatTurn, FourToolStepsThenTheLastAnswer) {
  std::string script;
  for (int i = 0; i < 4; ++i) script += reply_line(call("find_person", {{"name", "ana"}}));
  script += reply_line("Ana Lee leads. " + call("find_person", {{"name", "bob"}}));
  FakeCompanionScript fake(script);
  auto reply = turn("Who is Ana?");
  ASSERT_TRUE(reply) << reply.error();
  // The call is cut out of the text, and so is the space before it.
  EXPECT_EQ(reply->reply, "Ana Lee leads.");
  // Four lookups found the same person, but the entity is listed once.
  ASSERT_EQ(reply->entities.size(), 1u);
  EXPECT_EQ(reply->entities[0].id, "kelvanto:person/ana-lee");

  for (int k = 1; k <= 4; ++k) {
    EXPECT_FALSE(
        request(fake, 1, k).at("system").get<std::string>().ends_with(retrieval::kOutOfToolCallsInstruction));
  }
  const json last = request(fake, 1, 5);
  EXPECT_TRUE(last.at("system").get<std::string>().ends_with(retrieval::kOutOfToolCallsInstruction));
  EXPECT_EQ(last.at("max_new_tokens"), 1024);
  const std::string user = last.at("user");
  EXPECT_TRUE(user.starts_with("User: Who is Ana?\nAssistant: <tool_call>")) << user;
  EXPECT_NE(
      user.find(
          "\nTool result: find_person -> {\"ok\":true,\"people\":[{\"name\":\"Ana Lee\",\"role\":\"Lead\","
          "\"slug\":\"ana-lee\"}]}\n"),
      std::string::npos);
  EXPECT_EQ(user.find("bob"), std::string::npos);  // the last output's call was not run
  // Five requests in all: four tool steps and the answer.
  EXPECT_FALSE(fake.has_request(1, 6));
  const auto& history = state.chat_state.value.history;
  // The history keeps the question and the final answer; the tool calls and their results stay out
  // of it.
  ASSERT_EQ(history.size(), 2u);
  EXPECT_EQ(history[1].content, "Ana Lee leads.");
}

TEST_F(ChatTurn, AGenerationErrorStopsTheCompanionAndTheNextTurnStartsAnother) {
  // Each [start N] section scripts one companion process. The long sleep keeps the first one alive
  // after its error, so the process check below shows that the turn ended it.
  FakeCompanionScript fake(
      "[start 1]\nreply {\"error\":\"model exploded\"}\nsleep 60000\n"
      "[start 2]\n" +
      reply_line("Fine now."));
  auto failed = turn("First?");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "chat failed: inference: model exploded");
  EXPECT_FALSE(state.chat_lane.sidecar.has_value());
  EXPECT_FALSE(process_running(fake.pid(1)));

  auto reply = turn("Second?");
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->reply, "Fine now.");
  EXPECT_EQ(fake.starts(), 2);
  // The failed turn's question stayed in the history.
  EXPECT_EQ(request(fake, 2, 1).at("user"), "User: First?\nUser: Second?\n");
  EXPECT_TRUE(state.chat_lane.sidecar.has_value());
}

// At 8 GiB the turn uses the summary lane, so a running summary blocks it. The inner scope
// releases that lane before the second turn.
TEST_F(ChatTurn, SmallMachinesShareTheSummaryLaneAndGetTheBusyNotice) {
  ::setenv("KELVANTO_TEST_TOTAL_MEMORY_BYTES", "8589934592", 1);
  FakeCompanionScript fake("serve {\"text\":\"hi\"}\n");
  state.chat_state.value.history.push_back({"earlier", retrieval::ChatRole::user});
  {
    std::lock_guard summary_running(state.summary_lane.mutex);
    auto busy = turn("Anyone there?", /*reset=*/true);
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error(), "chat-busy");
  }
  // The reset took effect although the turn failed, and the refused question was not added. A
  // generation error differs here: it leaves its question in the history.
  EXPECT_TRUE(state.chat_state.value.history.empty());
  EXPECT_EQ(fake.starts(), 0);

  auto reply = turn("Anyone there?");
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_TRUE(state.summary_lane.sidecar.has_value());
  EXPECT_FALSE(state.chat_lane.sidecar.has_value());
}

TEST_F(ChatTurn, BlankQuestionsAnswerEmptyWithoutALane) {
  FakeCompanionScript fake("serve {\"text\":\"hi\"}\n");
  state.chat_state.value.history.push_back({"earlier", retrieval::ChatRole::user});
  state.chat_state.value.summary = "old";
  // With the chat lane held throughout, an answer can only come from a path that does not need the
  // lane.
  std::lock_guard lane_held(state.chat_lane.mutex);
  auto reply = turn(" \n\t ", /*reset=*/true);
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->reply, "");
  EXPECT_TRUE(reply->entities.empty());
  // A blank message still carries out the reset, which clears the history and the summary
  // together.
  EXPECT_TRUE(state.chat_state.value.history.empty());
  EXPECT_FALSE(state.chat_state.value.summary);
  EXPECT_EQ(fake.starts(), 0);
}

TEST_F(ChatTurn, MissingModelOrCompanion) {
  ::unsetenv("KELVANTO_SUMMARIZE_MODEL");
  // With the variable unset the model is looked for in this folder, which was not created.
  state.summarize_models_dir = std::make_shared<const fs::path>(dir / "models");
  auto no_model = run_chat_turn(state, "Hi", std::nullopt, false);
  EXPECT_EQ(no_model.error(), "chat model not downloaded");
  ::setenv("KELVANTO_SUMMARIZE_MODEL", model().c_str(), 1);
  // The variable now names an existing file, so the lookup gets past the model and stops at the
  // companion.
  auto no_companion = run_chat_turn(state, "Hi", std::nullopt, false);  // none beside the test program
  EXPECT_EQ(no_companion.error(), "chat engine not installed");
  ::unsetenv("KELVANTO_SUMMARIZE_MODEL");
  EXPECT_TRUE(state.chat_state.value.history.empty());
}

}  // namespace
}  // namespace kelvanto::app
