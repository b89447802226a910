/*
 * Checks the table that maps command names to handlers and the dispatcher that answers calls from
 * it. Specs are added first, with refusals reported by add, and are then found by exact name. The
 * program's own table is checked for the mode of its commands, quick or task. The last test sends
 * calls through a fake shell and dispatcher to see what a page receives when a handler fails.
 */
#include "kelvanto/app/command_table.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "kelvanto/app/command_dispatcher.hpp"
#include "kelvanto/shell/fake_shell.hpp"

namespace kelvanto::app {
namespace {

// A spec needs a handler to be accepted; the table tests look specs up but do not run them.
CommandReply answer_name(CommandContext&) {
  return "ok";
}

TEST(CommandTable, MatchesWholeNamesOfEveryLengthExactly) {
  CommandTable table;
  // Several names share a length: get_note and quit_app have 8 bytes, and two others have 33. A
  // lookup that relied on length alone would mix them up.
  for (const std::string_view name :
       {"get_note", "quit_app", "list_notes", "set_transcription_provider_config",
        "decline_model_download_disclosure", "enrollment_phrase"}) {
    ASSERT_TRUE(table.add({name, CommandMode::task, answer_name}).has_value()) << name;
  }
  for (const std::string_view name : {"get_note", "quit_app", "set_transcription_provider_config",
                                      "decline_model_download_disclosure", "enrollment_phrase"}) {
    const auto* spec = table.find(name);
    ASSERT_NE(spec, nullptr) << name;
    EXPECT_EQ(spec->name, name);
  }
  // Near misses of stored names: other case, added spaces, one byte fewer or more, and a changed
  // last byte at the same length.
  for (const std::string_view name : {"Get_note", "quit_app ", " quit_app", "quit_ap", "quit_apq",
                                      "get_notes", "enrollment_phrasE", "set_transcription_provider_config_",
                                      "enrollment_phras\xc3", "", "decline_model_download_disclosurf"}) {
    EXPECT_EQ(table.find(name), nullptr) << name;
  }
  // A name whose bytes match only up to its length is not a match (NUL inside the view).
  EXPECT_EQ(table.find(std::string_view("get_not\0", 8)), nullptr);
}

TEST(CommandTable, RefusesNamesOutsideTheLengthRangeAndDuplicates) {
  CommandTable table;
  // Seven bytes is one too short and the 34 of the next name one too long; names of 8 and 33 bytes
  // are accepted above.
  EXPECT_FALSE(table.add({"get_not", CommandMode::task, answer_name}).has_value());
  EXPECT_FALSE(table.add({"decline_model_download_disclosures", CommandMode::task, answer_name}).has_value());
  ASSERT_TRUE(table.add({"get_note", CommandMode::task, answer_name}).has_value());
  // The name alone decides what is a duplicate, so another mode does not help.
  EXPECT_FALSE(table.add({"get_note", CommandMode::quick, answer_name}).has_value());
  // This name has a valid length and is new, so the null handler is what gets it refused.
  EXPECT_FALSE(table.add({"get_notes", CommandMode::quick, nullptr}).has_value());
  // Refused specs leave nothing behind.
  EXPECT_EQ(table.size(), 1U);
}

TEST(CommandTable, ProgramTableHoldsTheQuickCommandsAndNothingUnbuilt) {
  const auto table = build_command_table();
  ASSERT_TRUE(table.has_value()) << table.error();
  for (const std::string_view name :
       {"cancel_model_download", "cancel_diarization_download", "cancel_summarizer_download",
        "cancel_semantic_search_download", "enrollment_phrase", "show_main_window", "quit_app"}) {
    const auto* spec = (*table)->find(name);
    ASSERT_NE(spec, nullptr) << name;
    EXPECT_EQ(spec->mode, CommandMode::quick) << name;
  }
  for (const std::string_view name :
       {"get_settings", "set_cluster_threshold", "acknowledge_recording_consent", "import_audio", "list_voices",
        "save_contact", "name_participants", "start_self_enrollment"}) {
    const auto* spec = (*table)->find(name);
    ASSERT_NE(spec, nullptr) << name;
    EXPECT_EQ(spec->mode, CommandMode::task) << name;
  }
  // Their subsystems are not part of this build.
  for (const std::string_view name : {"check_for_upgrades"}) {
    EXPECT_EQ((*table)->find(name), nullptr) << name;
  }
}

// A command may fail with a JSON value; the page receives it as it is, and text errors stay texts.
TEST(CommandDispatcher, ValuedErrorsReachThePageAsJson) {
  auto table = std::make_shared<CommandTable>();
  // The third field, for handlers whose errors are text, stays null here. The handler in the
  // fourth returns a shell::Reply, whose error can be a JSON value. One of the two is enough for
  // add.
  ASSERT_TRUE(
      table->add({"fails_with_object", CommandMode::quick, nullptr, [](CommandContext&) -> shell::Reply {
                    return std::unexpected(nlohmann::ordered_json{{"kind", "corrupt"}, {"message", "bad"}});
                  }}));
  ASSERT_TRUE(table->add({"fails_with_text", CommandMode::quick, [](CommandContext&) -> CommandReply {
                            return std::unexpected(std::string("plain"));
                          }}));
  auto fake = std::make_shared<shell::FakeShell>();
  shell::AppHandle app{fake};
  auto runtime = std::make_shared<TaskRuntime>(1);
  app.set_command_handler(CommandDispatcher(app, table, runtime));
  EXPECT_EQ(fake->invoke("main", "fails_with_object", "{}").get(),
            shell::Reply(std::unexpected(nlohmann::ordered_json{{"kind", "corrupt"}, {"message", "bad"}})));
  // The arguments must be an object. This is checked before the handler runs, or the reply would
  // be its "corrupt" error.
  EXPECT_EQ(fake->invoke("main", "fails_with_object", "[]").get(),
            shell::Reply(std::unexpected("invalid args for command `fails_with_object`: invalid type: "
                                         "sequence, expected a map of named arguments")));
  EXPECT_EQ(fake->invoke("main", "fails_with_text", "{}").get(), shell::Reply(std::unexpected("plain")));
  runtime->shutdown();
  // The dispatcher was built from the same app it is installed in, so it is taken out before both
  // go out of scope.
  app.set_command_handler(nullptr);
}

}  // namespace
}  // namespace kelvanto::app
