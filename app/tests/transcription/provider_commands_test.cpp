// The provider commands and the companion warm-up, through the real program and its bridge, with
// the real companion program beside a copy of it (or not).
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "../program_harness.hpp"
#include "kelvanto_test_paths.hpp"

namespace kelvanto::app {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;
using testing::Program;
using testing::ProgramEnvironment;
using testing::TempDir;

// The whole entry as text, so the test fixes the order of the keys as well as their values. The
// raw strings use the delimiter j because the display name contains a bracket followed by a quote,
// which would end a plain raw string early. The readiness is "needs_model", as it is before
// install_models has run.
constexpr std::string_view kParakeetEntry =
    R"j({"id":"parakeet","display_name":"Fast (English)","summary":"Faster on-device transcription for English )j"
    R"j(meetings, with word-level timing. Other languages transcribe on the standard on-device engine automatically. )j"
    R"j(Nothing leaves your device.","capabilities":{"local_only":true,"streaming":false,"requires_model_download":true,)j"
    R"j("requires_api_key":false},"config_schema":{"fields":[]},"readiness":{"state":"needs_model",)j"
    R"j("key":"parakeet-tdt-0.6b-v3-q8_0","hint":"Download the fast English model to enable it. Until then, English audio )j"
    R"j(uses the standard engine."},"coming_soon":false})j";

void place_program(const fs::path& from, const fs::path& to) {
  std::error_code error;
  // A link that cannot be made, for example across file systems, falls back to a copy, which
  // throws if it fails too.
  fs::create_hard_link(from, to, error);
  if (error) fs::copy_file(from, to);
}

// Holds two copies of the program: "paired" has the companion beside it, "alone" does not. Both
// use the same data folder, so settings stored by one are read by the other.
class ProviderCommandsTest : public ::testing::Test {
 protected:
  ProviderCommandsTest() {
    fs::create_directories(alone());
    fs::create_directories(paired());
    place_program(KELVANTO_BINARY, alone() / "kelvanto");
    place_program(KELVANTO_BINARY, paired() / "kelvanto");
    place_program(KELVANTO_ASR_SIDECAR_BINARY, paired() / "kelvanto-asr-sidecar");
  }

  fs::path alone() const { return dir / "alone"; }
  fs::path paired() const { return dir / "paired"; }
  // Lies under the data folder that environment() passes as XDG_DATA_HOME, so the running program
  // looks for the model here.
  fs::path bundle() const {
    return dir / "data" / "ing.kelvanto.app" / "models" / "asr" / "parakeet-tdt-0.6b-v3-coreml";
  }

  // The offered model as its download leaves it: the one weights file in the version 3 bundle, which
  // the real companion then loads for the warm-up.
  void install_models() const {
    fs::create_directories(bundle());
    // Overwriting lets a test call this again without an error.
    fs::copy_file(KELVANTO_TEST_PARAKEET_MODEL, bundle() / "ggml-parakeet-tdt-0.6b-v3-q8_0.bin",
                  fs::copy_options::overwrite_existing);
  }

  // The folder only chooses which copy of the program runs; data, vault and home stay the same for
  // both. The default memory is 16 * 1024^3 bytes, enough for the warm-up not to be skipped.
  ProgramEnvironment environment(const fs::path& folder, const std::string& memory = "17179869184") const {
    return {{{"XDG_DATA_HOME", (dir / "data").string()},
             {"KELVANTO_VAULT", (dir / "vault").string()},
             {"HOME", (dir / "home").string()},
             {"KELVANTO_LOG", "info"},
             {"KELVANTO_TEST_TOTAL_MEMORY_BYTES", memory}},
            std::nullopt,
            folder / "kelvanto"};
  }

  static void quit(Program& program) {
    EXPECT_EQ(program.invoke("quit_app"), json({{"ok", nullptr}}));
    EXPECT_EQ(program.wait_for_exit(), 0) << program.error_output();
  }

  // Keeps the order of the reply, so a comparison checks the order of the providers too.
  static std::vector<std::string> ids(const json& reply) {
    std::vector<std::string> out;
    for (const auto& entry : reply["ok"]["providers"]) out.push_back(entry["id"]);
    return out;
  }

  TempDir dir;
};

TEST_F(ProviderCommandsTest, ListWithAndWithoutTheCompanion) {
  {
    // The inner block ends this program before the second one starts on the same data folder.
    Program program(environment(paired()));
    ASSERT_TRUE(program.wait_for_bridge()) << program.error_output();
    EXPECT_TRUE(program.wait_for_log("transcription: Parakeet (fast-English) engine registered"));
    // The ordered form keeps the keys as the program sent them. The plain json type sorts them by
    // name, which would spoil both the text comparison and the check of the key order below.
    const auto list = program.invoke_ordered("list_transcription_providers");
    ASSERT_EQ(list["ok"]["providers"].size(), 2u) << list.dump();
    EXPECT_EQ(list["ok"]["providers"][1].dump(), kParakeetEntry);
    const auto& local = list["ok"]["providers"][0];
    EXPECT_EQ(local["id"], "local-whisper");
    std::vector<std::string> keys;
    for (const auto& [key, value] : local.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "display_name", "summary", "capabilities",
                                              "config_schema", "readiness", "coming_soon"}));
    // Stops the test on a wrong size, as the following lines index the first field.
    ASSERT_EQ(local["config_schema"]["fields"].size(), 1u);
    EXPECT_EQ(local["config_schema"]["fields"][0]["key"], "model");
    EXPECT_EQ(local["config_schema"]["fields"][0]["kind"]["kind"], "model_choice");
    EXPECT_EQ(list["ok"]["selected"], "local-whisper");

    // With the models in place the same entry is ready, without a restart.
    install_models();
    // Plain json is enough here, because comparing objects by value does not depend on the order
    // of their keys.
    const auto ready = program.invoke("list_transcription_providers");
    EXPECT_EQ(ready["ok"]["providers"][1]["readiness"], json({{"state", "ready"}}));

    // This choice is stored and is what the second program, without the companion, reports further
    // down.
    EXPECT_EQ(program.invoke("set_transcription_provider",
                             R"({"providerId":"parakeet"})")["ok"]["transcription"]["selected"],
              "parakeet");
    quit(program);
  }
  // A copy of the program alone: one provider, and the stored choice is reported as it is.
  Program program(environment(alone()));
  ASSERT_TRUE(program.wait_for_bridge()) << program.error_output();
  const auto list = program.invoke("list_transcription_providers");
  EXPECT_EQ(ids(list), (std::vector<std::string>{"local-whisper"}));
  // The stored choice outlives its provider: "parakeet" is still reported as selected although the
  // list no longer has it. Choosing it afresh is refused by the next call.
  EXPECT_EQ(list["ok"]["selected"], "parakeet");
  EXPECT_EQ(program.invoke("set_transcription_provider", R"({"providerId":"parakeet"})"),
            json({{"error", "provider 'parakeet' is not registered (cloud providers ship in a follow-up)"}}));
  // Checked at the end of the run, since the registration line could otherwise still be on its
  // way.
  EXPECT_EQ(program.error_output().find("engine registered"), std::string::npos);
  quit(program);
}

TEST_F(ProviderCommandsTest, SelectionStartsTheWarmUp) {
  Program program(environment(paired()));
  ASSERT_TRUE(program.wait_for_bridge()) << program.error_output();
  // Ids are matched with their case, so "Parakeet" is unknown even though "parakeet" is registered
  // here.
  EXPECT_EQ(program.invoke("set_transcription_provider", R"({"providerId":"Parakeet"})"),
            json({{"error", "provider 'Parakeet' is not registered (cloud providers ship in a follow-up)"}}));

  // Selecting the local engine never starts the companion.
  const auto local = program.invoke("set_transcription_provider", R"({"providerId":"local-whisper"})");
  EXPECT_EQ(local["ok"]["transcription"]["selected"], "local-whisper");

  // Selected first without the model, which must be logged as a skip. After install_models the
  // same selection is made again and has to start the warm-up, so choosing the provider already
  // selected still triggers it.
  program.invoke("set_transcription_provider", R"({"providerId":"parakeet"})");
  EXPECT_TRUE(program.wait_for_log("preload: ASR model not downloaded; skipping ASR prewarm"))
      << program.error_output();

  install_models();
  program.invoke("set_transcription_provider", R"({"providerId":"parakeet"})");
  // Waits for the fixed part of the line only, because the time that follows differs from run to
  // run. The pattern below then checks that a whole number of milliseconds stands there.
  ASSERT_TRUE(program.wait_for_log("preload: ASR engine warm (compiled/loaded in "))
      << program.error_output();
  EXPECT_TRUE(std::regex_search(program.error_output(),
                                std::regex(R"(preload: ASR engine warm \(compiled/loaded in \d+ ms\))")));

  // A companion gone after start-up: the provider reads as not installed and the warm-up fails.
  fs::remove(paired() / "kelvanto-asr-sidecar");
  // The state is worked out at each call: the provider stays in the list, since it was registered
  // at start-up, but no longer reads as ready.
  EXPECT_EQ(program.invoke("list_transcription_providers")["ok"]["providers"][1]["readiness"]["state"],
            "not_configured");
  program.invoke("set_transcription_provider", R"({"providerId":"parakeet"})");
  EXPECT_TRUE(program.wait_for_log(
      "preload: ASR prewarm failed (whisper: asr sidecar not resolvable for prewarm); first "
      "transcription may pay the cold ANE compile"))
      << program.error_output();
  quit(program);
}

TEST_F(ProviderCommandsTest, LowMemoryMachinesSkipTheWarmUp) {
  install_models();
  // 8589934592 is 8 * 1024^3 bytes. The companion and the model are both in place, so memory is
  // the only reason left to skip.
  Program program(environment(paired(), "8589934592"));
  ASSERT_TRUE(program.wait_for_bridge()) << program.error_output();
  program.invoke("set_transcription_provider", R"({"providerId":"parakeet"})");
  EXPECT_TRUE(program.wait_for_log("preload: skipping ASR prewarm on low-RAM machine (ADR-0021)"))
      << program.error_output();
  quit(program);
}

TEST_F(ProviderCommandsTest, ConfigurationsAreStoredWhole) {
  Program program(environment(alone()));
  ASSERT_TRUE(program.wait_for_bridge()) << program.error_output();
  // Returns the whole reply, so the same helper serves accepted and refused calls.
  const auto set = [&](const std::string& body) {
    return program.invoke("set_transcription_provider_config", body);
  };
  set(R"({"providerId":"local-whisper","config":{"model":"base","extra":"x"}})");
  // The new configuration replaces the old one and is not merged with it: "extra" from the call
  // before must be gone.
  auto reply = set(R"({"providerId":"local-whisper","config":{"model":"small"}})");
  EXPECT_EQ(reply["ok"]["transcription"]["configs"]["local-whisper"], json({{"model", "small"}}));
  // A configuration may be stored for an id that is not registered, whereas selecting such an id
  // is refused.
  reply = set(R"({"providerId":"cloud-later","config":{"key":"v"}})");
  EXPECT_EQ(reply["ok"]["transcription"]["configs"]["cloud-later"], json({{"key", "v"}}));

  // The config has to be a map whose values are strings. The number here and the list in the next
  // call are turned down with a message naming the argument.
  EXPECT_EQ(set(R"({"providerId":"local-whisper","config":{"model":5}})"),
            json({{"error",
                   "invalid args `config` for command `set_transcription_provider_config`: invalid type: "
                   "integer `5`, expected a string"}}));
  EXPECT_EQ(set(R"({"providerId":"local-whisper","config":["small"]})"),
            json({{"error",
                   "invalid args `config` for command `set_transcription_provider_config`: invalid type: "
                   "sequence, expected a map"}}));
  // Nothing changed by the refused calls, and no warm-up started by storing.
  const auto stored = set(R"({"providerId":"other","config":{}})");
  EXPECT_EQ(stored["ok"]["transcription"]["configs"]["local-whisper"], json({{"model", "small"}}));
  EXPECT_EQ(program.error_output().find("preload: ASR"), std::string::npos);
  quit(program);

  // Read from the file after the program has ended, so this proves the configuration was saved and
  // not merely held in memory.
  const auto saved = json::parse(testing::read_file(dir / "data" / "ing.kelvanto.app" / "settings.json"));
  EXPECT_EQ(saved["transcription"]["configs"]["cloud-later"], json({{"key", "v"}}));
}

}  // namespace
}  // namespace kelvanto::app
