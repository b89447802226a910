/*
 * Checks how settings are read at start-up: upgrades of older files, and what happens when the
 * file is missing, malformed, unreadable or can't be saved. The table-driven part writes a file,
 * loads it, and compares the log lines, the resulting values and the bytes on disk, then loads
 * again to show that the upgrades don't repeat. The remaining tests cover the failure paths, where
 * start-up still yields usable settings and the file on disk is left alone.
 */
#include "kelvanto/app/settings/load_settings.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_settings_host.hpp"
#include "kelvanto/base/log.hpp"

namespace kelvanto::app::settings {
namespace {

namespace log = base::log;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

constexpr std::string_view kTarget = "kelvanto_lib::settings";
// With these four flags set, the one-time upgrades are skipped. Only the semantic search
// acknowledgement check is left to act, as it has no flag of its own.
constexpr std::string_view kFlagsDone =
    R"("cluster_threshold_reset_v1": true, "cluster_threshold_reset_v2": true, )"
    R"("model_default_migrated_v1": true, "semantic_search_optin_reset_v1": true)";

// Expected in full, since the tests compare whole messages. The number before the arrow is the
// value found in the file, or the default of 0.55 if the file has none, which is why there are two
// raising texts.
const std::string kRaise =
    "settings migration (KVT-322): raising diarize_cluster_threshold 0.5 -> 0.7 (pre-Phase-E value "
    "over-splits "
    "speakers)";
// The second threshold step. It sees the result of the first, so a file with 0.5 goes to 0.7 and
// then to 0.55, logging both lines.
const std::string kLower =
    "settings migration (KVT-243): lowering diarize_cluster_threshold 0.7 -> 0.55 (0.7 collapses "
    "genuinely-distinct speakers; see KVT-243)";
const std::string kRaiseDefault =
    "settings migration (KVT-322): raising diarize_cluster_threshold 0.55 -> 0.7 (pre-Phase-E value "
    "over-splits "
    "speakers)";
// Applies to the model "base.en" under local-whisper; "base" is kept, and so is the same model
// under another provider. Only the model entry is dropped: a "lang" option beside it survives, but
// a provider left with no options disappears from the configs.
const std::string kDropPin =
    "settings migration (KVT-334): dropping stale pinned whisper model 'base.en' so the selection falls back "
    "to "
    "the current default";
// Turns search off even for an accepted answer that names the active model. The acknowledgement
// line must not follow, so the case expects this text alone.
const std::string kOptinReset =
    "settings migration (KVT-370): forcing semantic_search_enabled off for the opt-in GA flip (the opt-in "
    "card is "
    "now the only path to enable it)";
// Search stays on if the answer is "accepted" and the saved model is the f16 one. Another model, a
// declined answer, a missing answer or a missing model each turn it off with this line.
const std::string kCoverage =
    "settings migration (KVT-2449): disabling semantic search because its saved acknowledgement does not "
    "cover "
    "the active embedding model";

// Takes members without the outer braces and adds the flags after them. The comma is left out when
// there are no members, because JSON doesn't allow a leading one.
std::string with_flags_done(std::string_view members) {
  return "{" + std::string(members) + (members.empty() ? "" : ", ") + std::string(kFlagsDone) + "}";
}

// Keeps the messages in the order they were logged and drops other levels and targets, so warnings
// don't disturb the comparison.
std::vector<std::string> info_lines(const log::Capture& capture) {
  std::vector<std::string> lines;
  for (const auto& entry : capture.entries()) {
    if (entry.level == log::Level::info && entry.target == kTarget) lines.push_back(entry.message);
  }
  return lines;
}

// One row of the table: the file as written, then the lines, save and values expected from loading
// it.
struct MigrationCase {
  std::string name;
  std::string file;
  std::vector<std::string> lines;
  // Can be true without a log line: a threshold of 0.8 is left alone, but the flags for the
  // finished steps still have to be stored.
  bool saved;
  float threshold;
  bool semantic_search;
  ProviderConfigs configs;
};

class Migrations : public ::testing::TestWithParam<MigrationCase> {};

TEST_P(Migrations, RunOnceInOrderWithTheirLogLines) {
  const MigrationCase& c = GetParam();
  TempDir dir;
  const auto path = dir.path() / "settings.json";
  write_file(path, c.file);
  log::Capture capture;

  const Settings loaded = load_settings_at_startup(path);

  // Compares the whole list, so an extra line, a missing one or a changed order fails.
  EXPECT_EQ(info_lines(capture), c.lines);
  EXPECT_EQ(loaded.diarize_cluster_threshold, c.threshold);
  EXPECT_EQ(loaded.semantic_search_enabled, c.semantic_search);
  EXPECT_EQ(loaded.transcription.configs, c.configs);
  const std::string on_disk = read_file(path);
  // A save is recognised by changed bytes, which works because a case that expects one also gains
  // flags or a changed value.
  EXPECT_EQ(on_disk != c.file, c.saved);
  if (c.saved) {
    auto reread = Settings::deserialize(on_disk);
    ASSERT_TRUE(reread) << reread.error();
    // What was written must describe the same settings as the ones returned; otherwise the next
    // start would run with different values.
    EXPECT_EQ(*reread, loaded);
    // The next start finds nothing left to do.
    capture.clear();
    // Starts again from the saved file. No info line and unchanged bytes show that the flags were
    // stored along with the new values.
    load_settings_at_startup(path);
    EXPECT_TRUE(info_lines(capture).empty());
    EXPECT_EQ(read_file(path), on_disk);
  }
}

// The threshold rows probe the limits of both steps. An empty file starts at 0.55, is raised to
// 0.7 and lowered to 0.55 again, so it logs two lines yet ends where it began. With the first step
// already done, 0.7 is lowered but 0.7000001 is kept, so the second step includes 0.7 itself and
// nothing just above it. CoveredSearchStaysOn is the row that expects no save: its flags are set
// and its search is covered, so there is nothing to write.
INSTANTIATE_TEST_SUITE_P(
    Table, Migrations,
    ::testing::Values(
        MigrationCase{"EmptyFile", "{}", {kRaiseDefault, kLower}, true, 0.55F, false, {}},
        MigrationCase{"LowThreshold",
                      R"({"diarize_cluster_threshold": 0.5})",
                      {kRaise, kLower},
                      true,
                      0.55F,
                      false,
                      {}},
        MigrationCase{"HighThreshold", R"({"diarize_cluster_threshold": 0.8})", {}, true, 0.8F, false, {}},
        MigrationCase{"CollapsingThresholdSecondStepOnly",
                      R"({"diarize_cluster_threshold": 0.7, "cluster_threshold_reset_v1": true,
                          "model_default_migrated_v1": true, "semantic_search_optin_reset_v1": true})",
                      {kLower},
                      true,
                      0.55F,
                      false,
                      {}},
        MigrationCase{"JustAboveCollapsingThreshold",
                      R"({"diarize_cluster_threshold": 0.7000001, "cluster_threshold_reset_v1": true,
                          "model_default_migrated_v1": true, "semantic_search_optin_reset_v1": true})",
                      {},
                      true,
                      0.7000001F,
                      false,
                      {}},
        MigrationCase{"StalePinOnly",
                      R"({"transcription": {"selected": "local-whisper",
                          "configs": {"local-whisper": {"model": "base.en"}, "other": {"model": "base.en"}}}})",
                      {kRaiseDefault, kLower, kDropPin},
                      true,
                      0.55F,
                      false,
                      {{"other", {{"model", "base.en"}}}}},
        MigrationCase{"StalePinBesideAnotherOption",
                      R"({"transcription": {"selected": "local-whisper",
                          "configs": {"local-whisper": {"model": "base.en", "lang": "en"}}}})",
                      {kRaiseDefault, kLower, kDropPin},
                      true,
                      0.55F,
                      false,
                      {{"local-whisper", {{"lang", "en"}}}}},
        MigrationCase{"OtherPinKept",
                      R"({"transcription": {"selected": "local-whisper",
                          "configs": {"local-whisper": {"model": "base"}}}})",
                      {kRaiseDefault, kLower},
                      true,
                      0.55F,
                      false,
                      {{"local-whisper", {{"model", "base"}}}}},
        MigrationCase{"OptinResetSkipsCoverageCheck",
                      R"({"semantic_search_enabled": true, "semantic_search_optin": "accepted",
                          "semantic_search_optin_model": "qwen3-embedding-0.6b-f16", "cluster_threshold_reset_v1": true,
                          "cluster_threshold_reset_v2": true, "model_default_migrated_v1": true})",
                      {kOptinReset},
                      true,
                      0.55F,
                      false,
                      {}},
        MigrationCase{"CoveredSearchStaysOn",
                      with_flags_done(R"("semantic_search_enabled": true, "semantic_search_optin": "accepted",
                          "semantic_search_optin_model": "qwen3-embedding-0.6b-f16")"),
                      {},
                      false,
                      0.55F,
                      true,
                      {}},
        MigrationCase{"OtherModelTurnsSearchOff",
                      with_flags_done(R"("semantic_search_enabled": true, "semantic_search_optin": "accepted",
                          "semantic_search_optin_model": "qwen3-embedding-0.6b-q8")"),
                      {kCoverage},
                      true,
                      0.55F,
                      false,
                      {}},
        MigrationCase{"DeclinedTurnsSearchOff",
                      with_flags_done(R"("semantic_search_enabled": true, "semantic_search_optin": "declined",
                          "semantic_search_optin_model": "qwen3-embedding-0.6b-f16")"),
                      {kCoverage},
                      true,
                      0.55F,
                      false,
                      {}},
        MigrationCase{"UnansweredTurnsSearchOff",
                      with_flags_done(R"("semantic_search_enabled": true,
                          "semantic_search_optin_model": "qwen3-embedding-0.6b-f16")"),
                      {kCoverage},
                      true,
                      0.55F,
                      false,
                      {}},
        MigrationCase{
            "NoModelTurnsSearchOff",
            with_flags_done(R"("semantic_search_enabled": true, "semantic_search_optin": "accepted")"),
            {kCoverage},
            true,
            0.55F,
            false,
            {}}),
    [](const auto& info) { return info.param.name; });

// Having no file differs from having an empty object: "{}" logs two threshold lines and is saved,
// whereas a missing file gives the defaults silently and isn't created.
TEST(LoadSettings, MissingFileGivesDefaultsAndWritesNothing) {
  TempDir dir;
  log::Capture capture;
  auto store = load_settings(dir.path());
  EXPECT_EQ(store->path(), dir.path() / "settings.json");
  EXPECT_EQ(store->snapshot(), default_settings());
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "settings.json"));
  EXPECT_TRUE(capture.entries().empty());
}

TEST(LoadSettings, MalformedFileIsLoggedAndKeptUntilTheNextChange) {
  TempDir dir;
  const auto path = dir.path() / "settings.json";
  // The closing brace is missing. The text is 26 characters long, which is the column the parser
  // reports for the end of input.
  write_file(path, R"({"detection_enabled": true)");
  log::Capture capture;
  auto store = load_settings(dir.path());
  EXPECT_EQ(store->snapshot(), default_settings());
  EXPECT_TRUE(
      capture.contains(log::Level::warn, kTarget,
                       "settings.json at " + path.string() +
                           " was malformed (EOF while parsing an object at line 1 column 26); resetting "
                           "to defaults"));
  // Loading doesn't overwrite the broken file, so the user can still rescue its contents.
  EXPECT_EQ(read_file(path), R"({"detection_enabled": true)");

  // The first change saves the complete settings over the broken text, and the file can be read
  // again from then on.
  store->update([](Settings& s) { s.detection_enabled = false; });
  auto reread = Settings::deserialize(read_file(path));
  ASSERT_TRUE(reread) << reread.error();
  EXPECT_FALSE(reread->detection_enabled);
}

TEST(LoadSettings, UnreadableFileIsLoggedAndLeftAlone) {
  TempDir dir;
  const auto path = dir.path() / "settings.json";
  // A folder in place of the file makes reading fail with a system error, which takes a different
  // path from text that can't be parsed.
  std::filesystem::create_directory(path);
  log::Capture capture;
  EXPECT_EQ(load_settings_at_startup(path), default_settings());
  EXPECT_TRUE(capture.contains(log::Level::warn, kTarget,
                               "settings.json read failed at " + path.string() +
                                   ": Is a directory (os error 21); "
                                   "using defaults"));
  EXPECT_TRUE(std::filesystem::is_directory(path));
}

TEST(LoadSettings, FailedUpgradeSaveIsLoggedAndRetriedAtTheNextStart) {
  TempDir dir;
  const auto path = dir.path() / "settings.json";
  write_file(path, R"({"diarize_cluster_threshold": 0.5})");
  // The temporary file's name is taken by a folder, so every save fails.
  std::filesystem::create_directory(settings_temp_path(path));
  // Something inside the folder keeps it from being removed or replaced as an empty one, so the
  // save can't clear its way.
  write_file(settings_temp_path(path) / "occupied", "");

  // Two starts in a row, each with a fresh capture, so that the second can't pass on lines logged
  // by the first.
  for (int start = 0; start < 2; ++start) {
    log::Capture capture;
    const Settings loaded = load_settings_at_startup(path);
    // The upgrade still takes effect in memory, from 0.5 through 0.7 to 0.55, even though it
    // couldn't be saved.
    EXPECT_EQ(loaded.diarize_cluster_threshold, 0.55F);
    // Logged again on the second start, because the flag that would mark the step as done never
    // reached the disk.
    EXPECT_EQ(capture.count(log::Level::info, kTarget, "KVT-322"), 1U);
    EXPECT_TRUE(
        capture.contains(log::Level::warn, kTarget, "settings migration write failed at " + path.string()));
  }
  // The original text survives both failed saves, so the upgrade can start from it again.
  EXPECT_EQ(read_file(path), R"({"diarize_cluster_threshold": 0.5})");
}

}  // namespace
}  // namespace kelvanto::app::settings
