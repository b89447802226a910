/*
 * Runs settings commands by name against a fake host and checks the record in memory, the file on
 * disk and the JSON answer. A name is looked up in the command table, and the command found there
 * takes the host and its arguments and returns a reply or an error text. The fixture gives each
 * test its own folder and host, so no settings carry over. Effects beyond the record, such as tray
 * refreshes and events, are read back from the fake host.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "fake_settings_host.hpp"
#include "kelvanto/app/settings/commands.hpp"
#include "kelvanto/base/log.hpp"

namespace kelvanto::app::settings {
namespace {

using nlohmann::json;
using testing::FakeSettingsHost;
using testing::read_file;
using testing::TempDir;

class SettingsCommands : public ::testing::Test {
 protected:
  void SetUp() override { ::unsetenv("KELVANTO_MANAGED_POLICY_FILE"); }

  // The name must be in the command table, because the pointer is called right after the check;
  // ASSERT_NE cannot be used in a function that returns a value.
  CommandReply call(std::string_view name, const json& args = json::object()) {
    SettingsCommand command = find_settings_command(name);
    EXPECT_NE(command, nullptr) << name;
    return command(&host, args);
  }

  // Reads the file afresh instead of asking the store, so a change made in memory but not saved
  // shows up as a difference.
  Settings on_disk() {
    auto read = Settings::deserialize(read_file(host.settings_store().path()));
    EXPECT_TRUE(read) << read.error();
    return read.value_or(Settings{});
  }

  // Must stay ahead of host, whose initializer uses this path; members are built in declaration
  // order.
  TempDir dir;
  FakeSettingsHost host{dir.path()};
};

struct ClampCase {
  const char* command;
  // Kept as json so that a row can send the integer 1 as well as a decimal.
  json value;
  float Settings::*member;
  float stored;
};

// Out-of-range numbers are not refused but moved to the nearest limit: 0.1 for the cluster
// threshold is stored as 0.2. The value 1e39 exceeds the largest float, about 3.4e38, yet must
// still end at the upper limit of 0.9 instead of being stored as infinity.
TEST_F(SettingsCommands, NumberSettersClampIntoTheirRange) {
  const std::vector<ClampCase> cases = {
      {"set_cluster_threshold", 0.1, &Settings::diarize_cluster_threshold, 0.2F},
      {"set_cluster_threshold", 1.5, &Settings::diarize_cluster_threshold, 1.0F},
      {"set_cluster_threshold", 1, &Settings::diarize_cluster_threshold, 1.0F},
      {"set_cluster_threshold", 0.45, &Settings::diarize_cluster_threshold, 0.45F},
      {"set_auto_attribution_tau_margin", -0.2, &Settings::auto_attribution_tau_margin, 0.0F},
      {"set_auto_attribution_tau_margin", 0.7, &Settings::auto_attribution_tau_margin, 0.5F},
      {"set_auto_attribution_tau_abs", 1, &Settings::auto_attribution_tau_abs, 0.99F},
      {"set_auto_attribution_tau_abs", 0.1, &Settings::auto_attribution_tau_abs, 0.3F},
      {"set_auto_attribution_tau_abs", -3, &Settings::auto_attribution_tau_abs, 0.3F},
      {"set_overlap_near", 0.25, &Settings::overlap_near, 0.3F},
      {"set_overlap_near", 0.95, &Settings::overlap_near, 0.9F},
      {"set_overlap_near", 0.6, &Settings::overlap_near, 0.6F},
      {"set_overlap_near", 1e39, &Settings::overlap_near, 0.9F},
      {"set_overlap_near", -1e39, &Settings::overlap_near, 0.3F},
  };
  for (const ClampCase& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.value.dump());
    auto reply = call(c.command, {{"value", c.value}});
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(host.settings_store().snapshot().*c.member, c.stored);
    EXPECT_EQ(on_disk().*c.member, c.stored);
    EXPECT_EQ(*reply, *settings_reply(host.settings_store().snapshot()));
  }
}

// Guards against widening a float to double before printing, which would turn 0.7F into
// 0.699999988079071. The reply must also match the compact serializer character for character, key
// order included.
TEST_F(SettingsCommands, ReplyIsTheCompactRecordWithShortestDecimals) {
  auto reply = call("set_overlap_near", {{"value", 0.7}});
  ASSERT_TRUE(reply);
  const std::string text = reply->dump();
  EXPECT_EQ(text, *serialize_settings_compact(host.settings_store().snapshot()));
  EXPECT_NE(text.find(R"("overlap_near":0.7,)"), std::string::npos);
  EXPECT_NE(text.find(R"("diarize_cluster_threshold":0.55,)"), std::string::npos);
}

struct FlagCase {
  const char* command;
  const char* key;
  bool Settings::*member;
};

TEST_F(SettingsCommands, BooleanSettersStoreWhatIsSent) {
  const std::vector<FlagCase> cases = {
      {"set_hide_dock_icon", "hidden", &Settings::hide_dock_icon},
      {"set_auto_stop_on_meeting_end", "enabled", &Settings::auto_stop_on_meeting_end},
      {"set_autostart_enabled", "enabled", &Settings::autostart_at_login},
      {"set_auto_attribution_enabled", "enabled", &Settings::auto_attribution_enabled},
      {"set_system_audio_enabled", "enabled", &Settings::system_audio_enabled},
      {"set_detection_enabled", "enabled", &Settings::detection_enabled},
  };
  for (const FlagCase& c : cases) {
    // The second false repeats the value already stored, which covers a call that changes nothing.
    for (bool value : {true, false, false}) {
      SCOPED_TRACE(std::string(c.command) + (value ? " true" : " false"));
      // With the old file gone, whatever on_disk() reads below was written by this very call.
      std::filesystem::remove(host.settings_store().path());
      auto reply = call(c.command, {{c.key, value}});
      ASSERT_TRUE(reply) << reply.error();
      EXPECT_EQ(host.settings_store().snapshot().*c.member, value);
      // Saved even when nothing changed.
      EXPECT_EQ(on_disk().*c.member, value);
      EXPECT_EQ(*reply, *settings_reply(host.settings_store().snapshot()));
    }
  }
}

// A bad argument must stop the command before it touches anything. Types are not converted, so 1
// is no boolean, and a value sent under the wrong key leaves the required key missing.
TEST_F(SettingsCommands, BadArgumentsChangeNothing) {
  struct BadCall {
    const char* command;
    json args;
    const char* error;
  };
  const std::vector<BadCall> cases = {
      {"set_overlap_near",
       {{"value", "0.5"}},
       "invalid args `value` for command `set_overlap_near`: invalid type: string \"0.5\", expected f32"},
      {"set_cluster_threshold",
       {{"value", true}},
       "invalid args `value` for command `set_cluster_threshold`: invalid type: boolean `true`, expected "
       "f32"},
      {"set_detection_enabled",
       {{"enabled", 1}},
       "invalid args `enabled` for command `set_detection_enabled`: invalid type: integer `1`, expected a "
       "boolean"},
      {"set_hide_dock_icon", {{"enabled", true}}, "command set_hide_dock_icon missing required key hidden"},
      {"set_overlap_near", json::object(), "command set_overlap_near missing required key value"},
  };
  for (const BadCall& c : cases) {
    auto reply = call(c.command, c.args);
    ASSERT_FALSE(reply) << c.command;
    EXPECT_EQ(reply.error(), c.error);
  }
  EXPECT_EQ(host.settings_store().snapshot(), default_settings());
  EXPECT_FALSE(std::filesystem::exists(host.settings_store().path()));
  EXPECT_TRUE(host.tray_refreshes.empty());
  EXPECT_TRUE(host.events.empty());
}

TEST_F(SettingsCommands, NothingChangesBeforeTheStateIsRegistered) {
  for (const SettingsCommandEntry& entry : settings_commands()) {
    // One object carries the keys that the different commands require, so parsing succeeds and the
    // null host is what gets refused. A new command with another required key needs it added here.
    auto reply =
        entry.run(nullptr, {{"value", 0.5}, {"enabled", true}, {"hidden", true}, {"migrate", "move"}});
    if (entry.name == "record_contract_acceptance") continue;  // refused earlier, for its argument
    ASSERT_FALSE(reply) << entry.name;
    EXPECT_EQ(reply.error(), kStateNotReady) << entry.name;
  }
  EXPECT_EQ(settings_commands().size(), 18U);
}

// Each refresh records the recorder state at the time of the call: two while recording and one
// afterwards give true, true, false. The auto-stop setter leaves the tray alone, so the count
// stays at 3.
TEST_F(SettingsCommands, TrayFollowsTheSwitchesWithTheRecorderState) {
  host.recording = true;
  ASSERT_TRUE(call("set_detection_enabled", {{"enabled", false}}));
  ASSERT_TRUE(call("set_autostart_enabled", {{"enabled", true}}));
  host.recording = false;
  ASSERT_TRUE(call("set_system_audio_enabled", {{"enabled", true}}));
  EXPECT_EQ(host.tray_refreshes, (std::vector<bool>{true, true, false}));
  ASSERT_TRUE(host.tray_labels_from);
  EXPECT_TRUE(host.tray_labels_from->system_audio_enabled);
  ASSERT_TRUE(call("set_auto_stop_on_meeting_end", {{"enabled", false}}));
  EXPECT_EQ(host.tray_refreshes.size(), 3U);
}

TEST_F(SettingsCommands, SystemAudioSwitchAnnouncesItselfEvenWithoutChange) {
  ASSERT_TRUE(call("set_system_audio_enabled", {{"enabled", false}}));
  ASSERT_TRUE(call("set_system_audio_enabled", {{"enabled", true}}));
  ASSERT_EQ(host.events.size(), 2U);
  EXPECT_EQ(host.events[0].first, "tray:system_audio_toggled");
  EXPECT_EQ(host.events[0].second, false);
  EXPECT_EQ(host.events[1].second, true);
}

// Hiding the icon asks for the accessory policy, and showing it again asks for regular and brings
// up the main window. A policy failure is only logged: the command still succeeds, shows the
// window and saves the flag.
TEST_F(SettingsCommands, DockIconPolicyAndMainWindow) {
  ASSERT_TRUE(call("set_hide_dock_icon", {{"hidden", true}}));
  EXPECT_EQ(host.main_window_shown, 0);
  host.activation_error = "event loop gone";
  base::log::Capture capture;
  ASSERT_TRUE(call("set_hide_dock_icon", {{"hidden", false}}));
  EXPECT_EQ(host.policies,
            (std::vector<ActivationPolicy>{ActivationPolicy::accessory, ActivationPolicy::regular}));
  EXPECT_EQ(host.main_window_shown, 1);
  EXPECT_TRUE(capture.contains(base::log::Level::warn, "kelvanto_lib::commands",
                               "set_activation_policy failed: event loop gone"));
  EXPECT_FALSE(on_disk().hide_dock_icon);
}

TEST_F(SettingsCommands, UnwritableFileStillAnswersWithTheChange) {
  TempDir blocked;
  testing::write_file(blocked.path() / "file", "");
  // A regular file in place of the data folder makes the save fail even for root, whom permission
  // bits would not stop.
  FakeSettingsHost unwritable(blocked.path() / "file");
  base::log::Capture capture;
  auto reply = find_settings_command("set_overlap_near")(&unwritable, {{"value", 0.8}});
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["overlap_near"], 0.8);
  EXPECT_TRUE(capture.contains(base::log::Level::warn, "kelvanto_lib::settings",
                               "settings write failed at " +
                                   (blocked.path() / "file" / "settings.json").string() +
                                   ": Not a directory (os error 20)"));
  // A second command proves that the store kept the change, and that the first reply did not
  // merely echo it.
  auto shown = find_settings_command("get_settings")(&unwritable, json::object());
  ASSERT_TRUE(shown);
  EXPECT_EQ((*shown)["overlap_near"], 0.8);
}

TEST_F(SettingsCommands, GetSettingsAddsStorageAvailabilityAndPolicy) {
  host.settings_store().update([](Settings& s) {
    s.agent_access.mode = AgentAccessMode::read_write;
    s.calendar.enabled = true;
    s.semantic_search_enabled = true;
    s.semantic_search_optin = Disclosure::accepted;
    // The opt-in belongs to one model: the reply says enabled while this names the active one, and
    // false once it names another.
    s.semantic_search_optin_model = std::string(kActiveEmbeddingModel);
  });
  host.set_vault("/data/My Vault", VaultResolution::Custom);
  auto reply = call("get_settings");
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ((*reply)["agent_access"]["mode"], "read_write");
  EXPECT_EQ((*reply)["calendar"]["enabled"], true);
  EXPECT_EQ((*reply)["semantic_search_enabled"], true);
  EXPECT_EQ((*reply)["semantic_search_available"], false);
  // Cutting from storage to the end pins the order of the added keys and shows that nothing
  // follows them.
  const std::string tail = reply->dump().substr(reply->dump().find(R"(,"storage":)"));
  EXPECT_EQ(tail, R"(,"storage":{"effective_vault_root":"/data/My Vault","default_vault_root":")" +
                      (dir.path() / "vault").string() +
                      R"(","vault_root_resolution":"custom"},"semantic_search_available":false,)"
                      R"("managed_policy":{"force_agent_read_only":false,"disable_byok":false,)"
                      R"("disable_calendar_integration":false}})");

  host.settings_store().update([](Settings& s) { s.semantic_search_optin_model = "another-model"; });
  EXPECT_EQ((*call("get_settings"))["semantic_search_enabled"], false);
}

TEST_F(SettingsCommands, PolicyMasksTheReplyButNotTheStoredRecord) {
  host.settings_store().update([](Settings& s) {
    s.agent_access.mode = AgentAccessMode::read_write;
    s.calendar.enabled = true;
  });
  host.preferences.force("ForceMcpReadOnly", true);
  // A key forced without a value still switches its restriction on, as the reply below shows.
  host.preferences.force("DisableCalendarIntegration", std::nullopt);
  auto reply = call("get_settings");
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ((*reply)["agent_access"]["mode"], "read_only");
  EXPECT_EQ((*reply)["calendar"]["enabled"], false);
  EXPECT_EQ((*reply)["managed_policy"].dump(),
            R"({"force_agent_read_only":true,"disable_byok":false,"disable_calendar_integration":true})");
  // The policy shapes the reply and is not written back, so the user's own choices survive it.
  EXPECT_EQ(host.settings_store().snapshot().agent_access.mode, AgentAccessMode::read_write);
  EXPECT_TRUE(on_disk().calendar.enabled);
}

TEST_F(SettingsCommands, GetSettingsRefusesARootThatIsNotText) {
  // The byte 0xff cannot occur in UTF-8, which JSON text needs, so the command fails instead of
  // sending an altered path.
  host.set_vault("/data/\xff", VaultResolution::EnvOverride);
  auto reply = call("get_settings");
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "path contains invalid UTF-8 characters");
}

}  // namespace
}  // namespace kelvanto::app::settings
