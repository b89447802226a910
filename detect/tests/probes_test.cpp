/*
 * Pins down the pure helpers of detection: title and browser matching, candidate ranking, the
 * mapping of program names to bundle ids, log escaping and the JSON of prompts. The tests share no
 * state and call each function directly with literal inputs, so they can run in any order.
 */
#include "kelvanto/detect/probes.hpp"

#include <gtest/gtest.h>

#include "kelvanto/detect/identity.hpp"
#include "kelvanto/detect/prompts.hpp"

namespace kelvanto::detect {
namespace {

TEST(ProbesTest, MuteTogglesAndBrowsers) {
  // The match ignores case and finds the phrase anywhere: "UNMUTE audio" contains "mute audio".
  // Word order counts, so "Audio mute" fails.
  for (const auto* title : {"Mute Audio", "UNMUTE audio", "Unmute Microphone  ⌘A", "x mute microphone"})
    EXPECT_TRUE(is_mute_toggle(title)) << title;
  for (const auto* title : {"", "Mute", "Mute video", "Audio mute"})
    EXPECT_FALSE(is_mute_toggle(title)) << title;
  EXPECT_TRUE(is_browser_bundle_id("company.thebrowser.Browser"));
  // Browser ids match whole and case-sensitively, so neither another case nor a longer id passes.
  EXPECT_FALSE(is_browser_bundle_id("com.google.chrome"));
  EXPECT_FALSE(is_browser_bundle_id("com.google.Chrome.dev"));
}

TEST(ProbesTest, RankingIsStable) {
  // "a" and "c" tie at 0.6 and must keep their input order; the true flag on "d" does not lift it
  // from last place.
  std::vector<ReportEntry> entries = {
      {"a", 0.6f, false}, {"b", 0.9f, true}, {"c", 0.6f, false}, {"d", 0.0f, true}};
  rank_candidates(entries);
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0].bundle_id, "b");
  EXPECT_EQ(entries[1].bundle_id, "a");
  EXPECT_EQ(entries[2].bundle_id, "c");
  EXPECT_EQ(entries[3].bundle_id, "d");
}

TEST(IdentityTest, NamesMapExactlyAndProcfsFallsBackToComm) {
  EXPECT_EQ(canonical_bundle_id("zoom"), "us.zoom.xos");
  EXPECT_EQ(canonical_bundle_id("chromium"), "com.google.Chrome");
  EXPECT_EQ(canonical_bundle_id("msedge"), "com.microsoft.edgemac");
  EXPECT_EQ(canonical_bundle_id("kelvanto"), "ing.kelvanto.app");
  // A name without a mapping comes back unchanged, and lookup is case-sensitive.
  EXPECT_EQ(canonical_bundle_id("Zoom"), "Zoom");
  EXPECT_EQ(client_identity("org.example.rec", "zoom"), "org.example.rec");
  // An empty id counts as absent, so the program name decides.
  EXPECT_EQ(client_identity("", "zoom"), "us.zoom.xos");
  EXPECT_EQ(client_identity(std::nullopt, std::nullopt), std::nullopt);
  EXPECT_EQ(process_identity("/opt/zoom/zoom", "ZoomWebviewHos\n"), "us.zoom.xos");
  // Linux appends " (deleted)" to the executable link once the file is unlinked; it has to go
  // before the name is looked up.
  EXPECT_EQ(process_identity("/usr/bin/slack (deleted)", std::nullopt), "com.tinyspeck.slackmacgap");
  EXPECT_EQ(process_identity(std::nullopt, "firefox\n"), "org.mozilla.firefox");
  EXPECT_EQ(process_identity(std::nullopt, std::nullopt), std::nullopt);
}

TEST(IdentityTest, DesktopIdsAndLogTexts) {
  EXPECT_TRUE(is_safe_desktop_id("org.example.rec"));
  for (const auto* id : {"", ".hidden", "../etc/x", "a/b", "a b", "é"})
    EXPECT_FALSE(is_safe_desktop_id(id)) << id;
  EXPECT_EQ(log_text("Zoom"), "Zoom");
  // Escaping the line break keeps a name from starting a log line of its own.
  EXPECT_EQ(log_text("a\nINFO forged"), "a\\nINFO forged");
  EXPECT_EQ(log_text("q\"\x01"), "q\\\"\\u{1}");
  EXPECT_EQ(log_optional(std::nullopt), "None");
  EXPECT_EQ(log_optional("x\r"), "Some(\"x\\r\")");
}

TEST(PromptsTest, JsonFormsKeepKeyOrderAndShortestConfidence) {
  // In float the sum is 0.70000005, the shortest text that reads back to the same value; widening
  // to double first would print more digits.
  const MeetingPrompt prompt{"zoom", "Zoom", "us.zoom.xos", 0.6f + 0.1f, 0};
  EXPECT_EQ(
      to_json(prompt).dump(),
      R"({"platform":"zoom","app_label":"Zoom","bundle_id":"us.zoom.xos","confidence":0.70000005,"instance_id":0})");
  EXPECT_EQ(to_json(MeetingPrompt{"generic", "x", "x", 1.0f, 7}).dump(),
            R"({"platform":"generic","app_label":"x","bundle_id":"x","confidence":1.0,"instance_id":7})");
  EXPECT_TRUE(confidence_json(std::numeric_limits<float>::quiet_NaN()).is_null());
  EXPECT_EQ(to_json(MeetingEndPrompt{"zoom", "Zoom", 3, 10000}).dump(),
            R"({"platform":"zoom","app_label":"Zoom","instance_id":3,"auto_stop_after_ms":10000})");
}

}  // namespace
}  // namespace kelvanto::detect
