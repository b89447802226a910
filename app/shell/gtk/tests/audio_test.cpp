/*
 * Checks in a real web view that an audio element can play a FLAC through the asset scheme and
 * fails on a text file. The test creates both files, passes their paths in the page's query string
 * and waits for the page's report. The page plays the files one after the other and sends back the
 * events, times and error code it saw for each.
 */
#include <fmt/format.h>
#include <gmock/gmock.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "gtk_harness.hpp"
#include "kelvanto_test_paths.hpp"

namespace kelvanto::shell_gtk {
namespace {

using namespace testing;
namespace fs = std::filesystem;

// Plays one file through the asset scheme in an audio element and reports what the element saw.
constexpr std::string_view kPlayer = R"JS(
const params = new URLSearchParams(location.search);
function play(path) {
  return new Promise((done) => {
    const seen = [];
    const audio = new Audio();
    audio.muted = true;
    const finish = () => done({ seen, currentTime: audio.currentTime, duration: audio.duration,
                                error: audio.error ? audio.error.code : 0 });
    audio.addEventListener("loadedmetadata", () => seen.push("loadedmetadata"));
    audio.addEventListener("canplay", () => seen.push("canplay"));
    audio.addEventListener("playing", () => seen.push("playing"));
    audio.addEventListener("timeupdate", () => { if (audio.currentTime > 0.3) finish(); });
    audio.addEventListener("error", () => { seen.push("error"); finish(); });
    setTimeout(finish, 8000);
    audio.src = window.__KELVANTO_IPC__.convertFileSrc(path);
    audio.play().catch((error) => seen.push("play:" + error.name));
  });
}
(async () => {
  const flac = await play(params.get("flac"));
  const text = await play(params.get("text"));
  window.__KELVANTO_IPC__.invoke("report", { flac, text });
})();
)JS";

TEST(GtkShellAudio, AssetSchemePlaysAFlacAndRefusesAText) {
  const fs::path dir = fs::path(KELVANTO_SHELL_ARTIFACTS) / "audio";
  fs::create_directories(dir);
  const fs::path flac = dir / "tone.flac";
  // Three seconds of tone leave ample room beyond the 0.3 s of playback after which the page stops
  // waiting.
  const auto command = "sox -q -n -r 16000 -c 1 -b 16 '" + flac.string() + "' synth 3 sine 440";
  ASSERT_EQ(std::system(command.c_str()), 0) << "sox is needed (scripts/install-deps.sh)";
  const fs::path text = dir / "notes.txt";
  std::ofstream(text) << "not audio";

  const auto encode = [](const fs::path& path) {
    std::string out;
    // The bytes are read as unsigned because std::isalnum is undefined for negative values, and so
    // that a byte such as 0xC3 prints as "%C3". A space becomes "%20" and "&" becomes "%26", which
    // keeps a path from splitting the query.
    for (const unsigned char c : path.string()) {
      if (std::isalnum(c) || c == '.' || c == '-' || c == '_' || c == '/') {
        out += static_cast<char>(c);
      } else {
        out += fmt::format("%{:02X}", c);
      }
    }
    return out;
  };
  // Each file gets at most 8 s in the page, so even two stalled players report after about 16 s,
  // within the harness's 40 s limit.
  const auto report = run_reporting_page(
      {{"/test/player.html",
        html("<!doctype html><html><head><script type=\"module\" src=\"/test/player.js\"></script>"
             "</head><body></body></html>")},
       {"/test/player.js", script(std::string(kPlayer))}},
      "test/player.html?flac=" + encode(flac) + "&text=" + encode(text));

  // The report is null when the shell could not be created, so this must hold before any key is
  // read.
  ASSERT_TRUE(report.is_object()) << report;
  const auto& played = report["flac"];
  EXPECT_EQ(played["error"], 0) << played;
  // The order of events and any extra ones do not matter. The leading "::" is needed because plain
  // `testing` here finds the harness namespace.
  EXPECT_THAT(played["seen"].get<std::vector<std::string>>(), ::testing::IsSupersetOf({"canplay", "playing"}))
      << played;
  // A player that stalls is reported by the timeout with a smaller time, which fails here.
  EXPECT_GT(played["currentTime"].get<double>(), 0.3) << played;
  EXPECT_NEAR(played["duration"].get<double>(), 3.0, 0.01) << played;
  const auto& refused = report["text"];
  EXPECT_THAT(refused["seen"].get<std::vector<std::string>>(), ::testing::Contains("error")) << refused;
  // The page sends 0 when the element has no error, and real media error codes start at 1.
  EXPECT_NE(refused["error"], 0) << refused;
}

}  // namespace
}  // namespace kelvanto::shell_gtk
