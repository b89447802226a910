/*
 * Runs the real program on a temporary directory and talks to it over the bridge. A test first
 * seeds files and the gallery, then calls start, and from then on sends commands through ok or
 * error, which record a failure when the reply is of the other kind. The seeding helpers and the
 * environment passed by start use the same paths, so test and program see the same files. TearDown
 * asks a started program to quit and expects exit status 0, so shutdown is checked as well.
 */
#pragma once

// A vault with one meeting note and a seeded voice gallery, the real program started on them
// headless, and calls to the people and voice commands over the loopback bridge.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "../program_harness.hpp"
#include "kelvanto/voiceid/gallery.hpp"

namespace kelvanto::app::testing {

namespace fs = std::filesystem;

// Must equal the id written in the frontmatter of the meeting note, or commands given this id will
// not find it.
inline constexpr const char* kMeetingId = "01HF7YAT000000000000000001";

// A unit voiceprint of 256 values from a seed; equal seeds give equal prints.
inline std::vector<float> voiceprint(unsigned seed) {
  // Different seeds give nearly perpendicular directions at this length, so they act as different
  // voices. The values may differ between standard libraries, since the algorithm of
  // normal_distribution is not fixed.
  std::mt19937 random(seed);
  std::normal_distribution<float> normal;
  std::vector<float> values(256);
  double sum = 0;
  for (auto& value : values) {
    value = normal(random);
    sum += double{value} * value;
  }
  // Dividing by the root of the summed squares brings the length to 1.
  for (auto& value : values) value = static_cast<float>(value / std::sqrt(sum));
  return values;
}

// The bytes are just RIFF and the marker, not playable audio, so a test can search for the marker
// in stored data.
inline voiceid::SampleClip wav_clip(std::string marker) {
  return {"RIFF" + marker, "wav", 0, 1000};
}

class PeopleBridgeTest : public ::testing::Test {
 protected:
  fs::path root() const { return dir.path() / "vault"; }
  // Has to agree with the XDG_DATA_HOME that start sets, or the program would open another gallery
  // than the seeded one.
  fs::path app_data() const { return dir.path() / "data" / "ing.kelvanto.app"; }
  fs::path gallery_path() const { return app_data() / "voiceid" / "gallery.db"; }
  fs::path contact_file(const std::string& slug) const { return root() / "contacts" / (slug + ".md"); }

  // Seeds the gallery before the program opens it.
  voiceid::Gallery open_gallery() {
    auto gallery = voiceid::Gallery::open(app_data());
    EXPECT_TRUE(gallery.has_value());
    return std::move(*gallery);
  }

  void write_meeting() {
    write_file(root() / "meetings/2026/03/2026-03-10T1400-weekly.md",
               "---\nid: 01HF7YAT000000000000000001\ntitle: Weekly\nstarted_at: 2026-03-10T14:00:00Z\n"
               "participants:\n- ada lovelace\n- Bo\n---\n\nBody.\n");
  }

  void start(std::map<std::string, std::string> extra = {}) {
    std::map<std::string, std::string> variables{{"XDG_DATA_HOME", (dir.path() / "data").string()},
                                                 {"HOME", (dir.path() / "home").string()},
                                                 {"KELVANTO_VAULT", root().string()},
                                                 {"TZ", "UTC"},
                                                 {"KELVANTO_LOG", "info"}};
    // Entries from the caller replace defaults of the same name.
    for (auto& [name, value] : extra) variables[name] = value;
    program = std::make_unique<Program>(ProgramEnvironment{variables, std::nullopt});
    ASSERT_TRUE(program->wait_for_bridge()) << program->error_output();
  }

  void TearDown() override {
    // A test that never called start has nothing to shut down.
    if (!program) return;
    EXPECT_EQ(program->invoke("quit_app"), nlohmann::json({{"ok", nullptr}}));
    EXPECT_EQ(program->wait_for_exit(), 0) << program->error_output();
  }

  nlohmann::ordered_json call(const std::string& command, const nlohmann::json& args = nlohmann::json::object()) {
    return program->invoke_ordered(command, args.dump());
  }
  nlohmann::ordered_json ok(const std::string& command, const nlohmann::json& args = nlohmann::json::object()) {
    auto reply = call(command, args);
    EXPECT_TRUE(reply.contains("ok")) << command << ": " << reply.dump();
    // An unexpected error is recorded and the test goes on with a null value.
    return reply.contains("ok") ? reply["ok"] : nlohmann::ordered_json();
  }
  std::string error(const std::string& command, const nlohmann::json& args = nlohmann::json::object()) {
    auto reply = call(command, args);
    EXPECT_TRUE(reply.contains("error")) << command << ": " << reply.dump();
    return reply.contains("error") && reply["error"].is_string() ? reply["error"].get<std::string>() : "";
  }

  // One integer from a query on the gallery file.
  std::int64_t gallery_count(const std::string& sql) {
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open(gallery_path().c_str(), &db), SQLITE_OK);
    sqlite3_stmt* statement = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    // Stays -1 when the query gives no row, which no count can equal.
    std::int64_t value = -1;
    if (sqlite3_step(statement) == SQLITE_ROW) value = sqlite3_column_int64(statement, 0);
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return value;
  }

  // Declared before program and so destroyed after it: the directory outlives the Program that
  // uses it.
  TempDir dir;
  std::unique_ptr<Program> program;
};

}  // namespace kelvanto::app::testing
