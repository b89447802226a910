/*
 * Checks how the settings record is read from JSON, written back, and saved to disk.
 * Settings::deserialize turns text into a record or an error that names the key and position, and
 * the pretty and compact serializers go the other way with the same keys. save_settings puts the
 * pretty work of that round trip into a file by way of a temporary path, while
 * load_settings_at_startup also applies upgrades and rewrites the file. Several tests write a
 * record and read it back, so a change to the format has to be made on both sides.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "fake_settings_host.hpp"
#include "kelvanto/app/settings/settings.hpp"

namespace kelvanto::app::settings {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

// What `{}` reads as, after the start-up upgrades have marked themselves done.
constexpr std::string_view kUpgradedEmptyFile = R"({
  "detection_enabled": true,
  "autostart_at_login": false,
  "auto_stop_on_meeting_end": true,
  "meeting_end_prompt_timeout_ms": 10000,
  "transcription": {
    "selected": "local-whisper",
    "configs": {}
  },
  "mic_device_id": null,
  "system_audio_enabled": false,
  "transcript_folder": null,
  "model_download_disclosure": null,
  "hide_dock_icon": false,
  "diarization_enabled": true,
  "summarization_enabled": true,
  "summarizer_download_disclosure": null,
  "semantic_search_optin": null,
  "semantic_search_optin_model": null,
  "diarize_cluster_threshold": 0.55,
  "overlap_near": 0.6,
  "preload_models_at_startup": true,
  "summarizer_idle_timeout_secs": 600,
  "cluster_threshold_reset_v1": true,
  "cluster_threshold_reset_v2": true,
  "semantic_search_enabled": false,
  "semantic_search_optin_reset_v1": true,
  "model_default_migrated_v1": true,
  "auto_attribution_enabled": false,
  "calendar_priors_enabled": false,
  "auto_attribution_tau_abs": 0.75,
  "auto_attribution_tau_margin": 0.02,
  "agent_access": {
    "enabled": false,
    "mode": "read_only",
    "transport": "stdio"
  },
  "calendar": {
    "enabled": false,
    "calendar_ids": []
  },
  "byok_endpoint": null,
  "recording_consent_acknowledged": null,
  "contract_acceptances": []
})";

// A key missing from a file does not always read as the value a new installation gets. Auto
// attribution is off when its key is absent but on in default_settings(). The upgrade markers
// likewise read as false when absent, which tells an old file from a new record whose upgrades
// count as done.
TEST(SettingsFile, EmptyObjectReadsAsTheMissingValues) {
  auto read = Settings::deserialize(" {}\n");
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, Settings{});
  EXPECT_FALSE(read->cluster_threshold_reset_v1);
  EXPECT_FALSE(read->auto_attribution_enabled);
  EXPECT_TRUE(default_settings().auto_attribution_enabled);
  EXPECT_TRUE(default_settings().model_default_migrated_v1);
}

TEST(SettingsFile, EmptyObjectIsRewrittenToTheExactDefaultFile) {
  TempDir dir;
  write_file(dir.path() / "settings.json", "{}");
  const Settings loaded = load_settings_at_startup(dir.path() / "settings.json");
  EXPECT_EQ(read_file(dir.path() / "settings.json"), kUpgradedEmptyFile);
  auto reread = Settings::deserialize(kUpgradedEmptyFile);
  ASSERT_TRUE(reread);
  EXPECT_EQ(*reread, loaded);
}

TEST(SettingsFile, CompactFormHasTheSameKeysWithoutWhitespace) {
  Settings settings = default_settings();
  // The fourth field is unset and must vanish from the output: the expected text closes the object
  // straight after the endpoint.
  settings.calendar.remote = RemoteCalendarSettings{"caldav", {"work"}, "https://dav.example", std::nullopt};
  auto compact = serialize_settings_compact(settings);
  ASSERT_TRUE(compact);
  EXPECT_EQ(compact->find_first_of(" \n"), std::string::npos);
  EXPECT_NE(compact->find(R"("calendar":{"enabled":false,"calendar_ids":[],"remote":{"provider":"caldav",)"
                          R"("calendar_ids":["work"],"endpoint":"https://dav.example"}})"),
            std::string::npos);
  // Searching backwards from position 0 can match only at the very start, so this is a starts-with
  // test.
  EXPECT_EQ(compact->rfind(R"({"detection_enabled":true,"autostart_at_login":false,)", 0), 0U);
}

TEST(SettingsFile, EveryKeyRoundTrips) {
  Settings settings = default_settings();
  settings.detection_enabled = false;
  // This is the largest 64-bit unsigned value. A double cannot hold it exactly, so the round trip
  // fails if the number passes through floating point on the way.
  settings.meeting_end_prompt_timeout_ms = 18'446'744'073'709'551'615ULL;
  settings.transcription.selected = "parakeet";
  settings.transcription.configs = {{"local-whisper", {{"model", "small"}, {"lang", "de"}}}, {"b", {}}};
  // Quotes, a backslash and a non-ASCII letter exercise the escaping in both directions.
  settings.mic_device_id = "mic \"1\" \\ é";
  settings.transcript_folder = std::filesystem::path("/home/u/Notes ü");
  settings.model_download_disclosure = Disclosure::accepted;
  settings.summarizer_download_disclosure = Disclosure::declined;
  settings.semantic_search_optin = Disclosure::accepted;
  settings.semantic_search_optin_model = std::string(kActiveEmbeddingModel);
  settings.diarize_cluster_threshold = 1.0F;
  settings.overlap_near = 0.9F;
  settings.auto_attribution_tau_margin = 1e-7F;
  settings.agent_access = {true, AgentAccessMode::read_write, AgentAccessTransport::stdio};
  settings.calendar = {
      true, {"a", "b"}, RemoteCalendarSettings{"google", {}, std::nullopt, "me@example.com"}};
  settings.byok_endpoint = "https://byok.example/v1";
  settings.recording_consent_acknowledged = -5;
  settings.contract_acceptances = {{1'700'000'000, {{"tos", "2026-08-17"}, {"privacy", "2026-08-17"}}}};

  auto text = serialize_settings_pretty(settings);
  ASSERT_TRUE(text);
  // A whole number keeps its decimal point, so the setting is still written as a float.
  EXPECT_NE(text->find("\"diarize_cluster_threshold\": 1.0,"), std::string::npos);
  auto back = Settings::deserialize(*text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, settings);
}

// Unknown keys are skipped even when repeated, and they are lost on the next save. Repeated keys
// inside the configs maps are allowed too, with the last one winning: p ends up with k set to c.
// Reading accepts the integer 1 for overlap_near and does not clamp it, although set_overlap_near
// would store 0.9.
TEST(SettingsFile, LenientWhereTheFormatAllowsIt) {
  auto read = Settings::deserialize(R"({
    "future_key": {"nested": [1, 2, {"x": null}]},
    "future_key": 3,
    "overlap_near": 1,
    "transcription": {"selected": "local-whisper", "configs": {"p": {"k": "a", "k": "b"}, "p": {"k": "c"}}},
    "calendar": {"enabled": true, "remote": null, "unknown": false},
    "model_download_disclosure": null
  })");
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->overlap_near, 1.0F);
  EXPECT_EQ(read->transcription.configs.at("p").at("k"), "c");
  EXPECT_TRUE(read->calendar.enabled);
  EXPECT_FALSE(read->calendar.remote);
  EXPECT_FALSE(read->model_download_disclosure);
  auto text = serialize_settings_pretty(*read);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->find("future_key"), std::string::npos);
  EXPECT_EQ(text->find("remote"), std::string::npos);
  EXPECT_NE(text->find("\"overlap_near\": 1.0,"), std::string::npos);
}

struct MalformedCase {
  const char* text;
  const char* message;
};

class MalformedSettings : public ::testing::TestWithParam<MalformedCase> {};

// The message gives the path to the bad value, with dots between keys and list indexes counted
// from 0, and then where the reader stood. For a wrong type that is the last character of the
// value: in the first null case the word null fills columns 23 to 26, so the column is 26. A
// missing field is reported at the closing brace of the object that lacks it, and a repeated one
// at the end of its second key.
TEST_P(MalformedSettings, NamesTheKeyAndWhereItWasFound) {
  auto read = Settings::deserialize(GetParam().text);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(
    Table, MalformedSettings,
    ::testing::Values(
        MalformedCase{"", "EOF while parsing a value at line 1 column 0"},
        MalformedCase{"{} x", "trailing characters at line 1 column 4"},
        MalformedCase{"[]", "invalid type: sequence, expected struct Settings at line 1 column 0"},
        MalformedCase{R"({"detection_enabled": null})",
                      "detection_enabled: invalid type: null, expected a boolean at line 1 column 26"},
        MalformedCase{
            R"({"meeting_end_prompt_timeout_ms": -1})",
            "meeting_end_prompt_timeout_ms: invalid value: integer `-1`, expected u64 at line 1 column 36"},
        MalformedCase{
            R"({"meeting_end_prompt_timeout_ms": 1.5})",
            "meeting_end_prompt_timeout_ms: invalid type: floating point `1.5`, expected u64 at line 1 "
            "column 37"},
        MalformedCase{"{\"hide_dock_icon\": true,\n \"hide_dock_icon\": true}",
                      "duplicate field `hide_dock_icon` at line 2 column 17"},
        MalformedCase{R"({"transcription": {"configs": {}}})",
                      "transcription: missing field `selected` at line 1 column 33"},
        MalformedCase{
            R"({"transcription": {"selected": "a", "configs": {"p": {"k": 5}}}})",
            "transcription.configs.p.k: invalid type: integer `5`, expected a string at line 1 column 60"},
        MalformedCase{R"({"calendar": {"remote": {"calendar_ids": []}}})",
                      "calendar.remote: missing field `provider` at line 1 column 44"},
        MalformedCase{
            R"({"calendar": {"calendar_ids": ["a", 2]}})",
            "calendar.calendar_ids[1]: invalid type: integer `2`, expected a string at line 1 column 37"},
        MalformedCase{
            R"({"model_download_disclosure": "Accepted"})",
            "model_download_disclosure: unknown variant `Accepted`, expected `accepted` or `declined` at "
            "line 1 column 40"},
        MalformedCase{
            R"({"agent_access": {"mode": "admin"}})",
            "agent_access.mode: unknown variant `admin`, expected `read_only` or `read_write` at line 1 "
            "column 33"},
        MalformedCase{R"({"contract_acceptances": [{"accepted_at": 1, "doc_versions": [{"id": "tos"}]}]})",
                      "contract_acceptances[0].doc_versions[0]: missing field `version` at line 1 column 75"},
        MalformedCase{R"({"contract_acceptances": [{"doc_versions": []}]})",
                      "contract_acceptances[0]: missing field `accepted_at` at line 1 column 46"}));

// Numbers too large for a float read as if the key were missing, so 1e39 gives 0.6 for
// overlap_near; the setter command clamps the same number to 0.9 instead. The second half puts NaN
// and infinity straight into the record. JSON has no number for either, yet the written text must
// stay readable and give back 0.55 and 0.02.
TEST(SettingsFile, InfiniteDecimalNeverReachesTheFile) {
  auto read = Settings::deserialize(R"({"overlap_near": 1e39, "auto_attribution_tau_abs": -1e39})");
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->overlap_near, 0.6F);
  EXPECT_EQ(read->auto_attribution_tau_abs, 0.75F);

  Settings set_elsewhere = default_settings();
  set_elsewhere.diarize_cluster_threshold = std::nanf("");
  set_elsewhere.auto_attribution_tau_margin = -INFINITY;
  auto text = serialize_settings_pretty(set_elsewhere);
  ASSERT_TRUE(text);
  auto back = Settings::deserialize(*text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->diarize_cluster_threshold, 0.55F);
  EXPECT_EQ(back->auto_attribution_tau_margin, 0.02F);
}

TEST(SettingsSave, CreatesMissingFoldersAndLeavesNoTemporaryFile) {
  TempDir dir;
  const auto path = dir.path() / "a" / "b" / "settings.json";
  ASSERT_TRUE(save_settings(path, default_settings()));
  EXPECT_TRUE(Settings::deserialize(read_file(path)));
  // A leftover temporary file would mean that the save did not finish its last step.
  EXPECT_FALSE(std::filesystem::exists(settings_temp_path(path)));
  EXPECT_EQ(settings_temp_path(path).filename(), "settings.json.tmp");
}

TEST(SettingsSave, FailuresLeaveTheOldFileUntouched) {
  TempDir dir;
  const auto path = dir.path() / "settings.json";
  write_file(path, "old");

  Settings bad_folder = default_settings();
  // A Linux path may hold any bytes but JSON needs UTF-8, so this record cannot be serialized and
  // the save must fail before it touches the old file.
  bad_folder.transcript_folder = std::filesystem::path("/tmp/\xff\xfe");
  auto saved = save_settings(path, bad_folder);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message(), "path contains invalid UTF-8 characters");
  EXPECT_EQ(read_file(path), "old");

  // A folder sits where the temporary file has to go, and the file inside keeps it from being
  // removed or replaced as an empty folder could be. The save fails there, with the old contents
  // still in place.
  std::filesystem::create_directory(settings_temp_path(path));
  write_file(settings_temp_path(path) / "occupied", "x");
  EXPECT_FALSE(save_settings(path, default_settings()));
  EXPECT_EQ(read_file(path), "old");

  // Here the parent is a regular file, so the missing folders cannot be created either.
  write_file(dir.path() / "file", "");
  EXPECT_FALSE(save_settings(dir.path() / "file" / "settings.json", default_settings()));
}

}  // namespace
}  // namespace kelvanto::app::settings
