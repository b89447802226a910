// The real program, started headless with a loopback bridge on a private data folder and vault.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>

#include "kelvanto/app/bridge/front_end.hpp"
#include "kelvanto/app/shell_commands.hpp"
#include "kelvanto_test_paths.hpp"
#include "program_harness.hpp"

namespace kelvanto::app {
namespace {

using nlohmann::json;
using testing::EventStream;
using testing::Program;
using testing::ProgramEnvironment;
using testing::TempDir;

// Gives each test its own data folder, vault and home below one temporary folder, so that runs of
// the program share nothing across tests. Within a test, a second start sees what the first one
// left behind.
class ProgramTest : public ::testing::Test {
 protected:
  std::filesystem::path data_home() const { return dir.path() / "data"; }
  std::filesystem::path app_data() const { return data_home() / "ing.kelvanto.app"; }
  std::filesystem::path vault() const { return dir.path() / "vault"; }
  std::filesystem::path settings_file() const { return app_data() / "settings.json"; }

  // The child gets these variables and a plain PATH, nothing from the test's own environment. The
  // vault override makes the program use vault() in place of its default below the data folder;
  // the empty user and the omitted fields mean the same user, the built program and the current
  // folder.
  ProgramEnvironment environment() const {
    return {{{"XDG_DATA_HOME", data_home().string()},
             {"KELVANTO_VAULT", vault().string()},
             {"HOME", (dir.path() / "home").string()},
             {"KELVANTO_LOG", "info,kelvanto=debug"}},
            std::nullopt};
  }

  // Starts the program and waits for its bridge.
  std::unique_ptr<Program> start() {
    // The check does not stop the test: gtest's fatal assertions need a function that returns
    // void, and this one returns the program.
    auto program = std::make_unique<Program>(environment());
    EXPECT_TRUE(program->wait_for_bridge()) << program->error_output();
    return program;
  }

  // Asks the program to quit and checks that it ends with status 0.
  static void quit(Program& program) {
    // The reply has to arrive before the program goes away; a dropped connection would give an
    // http_failure object and fail the comparison. An exit that does not come in time leaves the
    // status empty, which is not equal to 0 either.
    EXPECT_EQ(program.invoke("quit_app"), json({{"ok", nullptr}}));
    EXPECT_EQ(program.wait_for_exit(), 0) << program.error_output();
  }

  // Test bodies end before the fixture does, so a program held in a local variable is gone before
  // its folder is removed.
  TempDir dir;
};

TEST_F(ProgramTest, FirstStartPreparesTheDataFolderWithoutWritingSettings) {
  auto program = start();
  EXPECT_TRUE(std::filesystem::is_directory(app_data()));
  EXPECT_TRUE(std::filesystem::exists(app_data() / "voiceid" / "gallery.db"));
  EXPECT_FALSE(std::filesystem::exists(settings_file()));
  // The vault open created the vault the override names.
  EXPECT_TRUE(std::filesystem::is_directory(vault() / ".kelvanto" / "captures"));
  EXPECT_TRUE(std::filesystem::is_directory(vault() / "meetings"));
  // The start-up rescan ran (it runs beside the bridge; a listing waits for it): it writes the agent
  // manifest last.
  ASSERT_TRUE(program->invoke("list_notes").contains("ok"));
  EXPECT_TRUE(std::filesystem::exists(vault() / ".kelvanto" / "manifest.json"));
  // A fresh process starts the reading phrases at the first one.
  for (std::size_t turn = 0; turn < 7; ++turn) {
    EXPECT_EQ(program->invoke("enrollment_phrase"), json({{"ok", kEnrollmentPhrases[turn % 6]}}));
  }
  quit(*program);
  // The log is read after the program has ended, when nothing more can be added to it.
  EXPECT_NE(
      program->error_output().find("opening vault at " + vault().string() + " (resolution = EnvOverride)"),
      std::string::npos)
      << program->error_output();
}

// A refused command still answers with HTTP status 200 and an error object; the harness turns
// other statuses into http_failure, which would not match any case here.
TEST_F(ProgramTest, CallsThatCannotRunAreAnsweredWithTheirError) {
  auto program = start();
  struct Case {
    std::string command;
    std::string body;
    std::string error;
  };
  // Names are matched exactly, including their case. The %20 is decoded before the lookup, so that
  // message has two spaces: one belongs to the name, the other to the sentence. The remaining
  // cases go through a missing key, a value of the wrong type, a body that is not an object and a
  // body that is not JSON.
  const std::vector<Case> cases{
      {"not_a_command", "{}", "Command not_a_command not found"},
      {"Quit_app", "{}", "Command Quit_app not found"},
      {"quit_app%20", "{}", "Command quit_app  not found"},
      {"get_not", "{}", "Command get_not not found"},
      {"decline_model_download_disclosures", "{}", "Command decline_model_download_disclosures not found"},
      // Commands of subsystems this build does not have are unknown too.
      {"check_for_upgrades", "{}", "Command check_for_upgrades not found"},
      {"set_detection_enabled", "{}", "command set_detection_enabled missing required key enabled"},
      {"set_detection_enabled", R"({"enabled":"yes"})",
       "invalid args `enabled` for command `set_detection_enabled`: invalid type: string \"yes\", expected a "
       "boolean"},
      {"set_cluster_threshold", R"({"value":true})",
       "invalid args `value` for command `set_cluster_threshold`: invalid type: boolean `true`, expected "
       "f32"},
      {"set_detection_enabled", "[true]",
       "invalid args for command `set_detection_enabled`: invalid type: sequence, expected a map of named "
       "arguments"},
      {"set_detection_enabled", "\"enabled\"",
       "invalid args for command `set_detection_enabled`: invalid type: string \"enabled\", expected a map "
       "of named "
       "arguments"},
      {"set_detection_enabled",
       "{\"enabled\":", "invalid args for command `set_detection_enabled`: not valid JSON"},
  };
  // The program is not restarted between cases, so a refused call must also leave it able to
  // answer the next one.
  for (const auto& c : cases) {
    EXPECT_EQ(program->invoke(c.command, c.body), json({{"error", c.error}})) << c.command << " " << c.body;
  }
  // None of the refused setters wrote anything.
  EXPECT_FALSE(std::filesystem::exists(settings_file()));
  quit(*program);
}

TEST_F(ProgramTest, EveryRequestNeedsTheToken) {
  auto program = start();
  auto http = program->client();
  // Gives -1 when no reply came at all, so a lost connection cannot pass for an HTTP status.
  const auto status = [&](const std::string& path, const httplib::Headers& headers) {
    const auto response = http.Post(path.c_str(), headers, "{}", "application/json");
    return response ? response->status : -1;
  };
  EXPECT_EQ(status("/invoke/enrollment_phrase", {}), 401);
  EXPECT_EQ(status("/invoke/enrollment_phrase", {{"Authorization", "Bearer wrong"}}), 401);
  // The right token under the wrong scheme is refused, and so, on the next line, is a token that
  // lacks its first character.
  EXPECT_EQ(status("/invoke/enrollment_phrase", {{"Authorization", "Basic " + program->token()}}), 401);
  EXPECT_EQ(status("/invoke/enrollment_phrase?token=" + program->token().substr(1), {}), 401);
  // The token is accepted from the header or from the query; either one is enough.
  EXPECT_EQ(status("/invoke/enrollment_phrase", {{"Authorization", "Bearer " + program->token()}}), 200);
  EXPECT_EQ(status("/invoke/enrollment_phrase?token=" + program->token(), {}), 200);
  // The event stream and the page itself ask for the token too, not only the commands.
  const auto events = http.Get("/events");
  ASSERT_TRUE(events);
  EXPECT_EQ(events->status, 401);
  const auto page = http.Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 401);
  quit(*program);
}

TEST_F(ProgramTest, ServesThePackagedFrontEndToTheTokenHolder) {
  auto program = start();
  auto http = program->client();
  const auto page = http.Get(("/?token=" + program->token()).c_str());
  ASSERT_TRUE(page);
  // With a valid token, 404 can only mean that there is no page to serve. The skip leaves the test
  // before quit, and the Program destructor then ends the child.
  if (page->status == 404) GTEST_SKIP() << "this build packs no front end";
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->get_header_value("Content-Type").find("text/html"), std::string::npos);
  // The page's own scripts and styles load with the cookie the page load set.
  const auto cookie = page->get_header_value("Set-Cookie");
  ASSERT_NE(cookie.find("HttpOnly"), std::string::npos);
  // Only the name=value part before the first semicolon is sent back, as a browser does; the
  // attributes after it are meant for the client. This request carries no token, so the cookie
  // alone has to admit it.
  const auto again = http.Get("/index.html", {{"Cookie", cookie.substr(0, cookie.find(';'))}});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200);
  // Sent with the token, so the 404 is about the file and not about access.
  const auto missing = http.Get(("/no-such-file.js?token=" + program->token()).c_str());
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  quit(*program);
}

// The packed Brotli bytes go out as they are to a client that takes Brotli, with an entity tag that a
// reload sends back; another client gets the file itself.
TEST_F(ProgramTest, ServesPackedFilesAsTheyAreWithValidators) {
  // The lookup runs inside the test itself and supplies the expected bytes and entity tag, so the
  // program under test has to carry the same packed files.
  const auto packed = find_packed_front_end_asset("/index.html");
  if (!packed) GTEST_SKIP() << "this build packs no front end";
  auto program = start();
  auto http = program->client();
  // Otherwise the client could unpack the reply on its own, and the body could not be compared
  // with the packed bytes.
  http.set_decompress(false);
  const std::string page = "/index.html?token=" + program->token();
  const auto get = [&](httplib::Headers headers) {
    auto reply = http.Get(page.c_str(), headers);
    EXPECT_TRUE(reply);
    return reply;
  };
  const auto br = get({{"Accept-Encoding", "gzip, deflate, br, zstd"}});
  EXPECT_EQ(br->status, 200);
  EXPECT_EQ(br->get_header_value("Content-Encoding"), "br");
  EXPECT_EQ(br->body, packed->brotli);
  EXPECT_EQ(br->get_header_value("ETag"), packed->etag);
  EXPECT_EQ(br->get_header_value("Cache-Control"), "no-cache");
  EXPECT_EQ(br->get_header_value("Vary"), "Accept-Encoding");
  EXPECT_NE(br->get_header_value("Set-Cookie"), "");

  // The tag is the one the first reply carried, so the program answers that nothing changed: no
  // body, but the tag again. A tag that does not match gets the full page.
  const auto current = get({{"Accept-Encoding", "br"}, {"If-None-Match", std::string(packed->etag)}});
  EXPECT_EQ(current->status, 304);
  EXPECT_EQ(current->body, "");
  EXPECT_EQ(current->get_header_value("ETag"), packed->etag);
  EXPECT_EQ(get({{"If-None-Match", "\"stale\""}})->status, 200);

  // Brotli is absent from three of these values and ruled out by q=0 in the fourth. Each must get
  // the unpacked file, with no Content-Encoding header that would make the client try to decode
  // it.
  for (const char* refused : {"identity", "br;q=0", "gzip", ""}) {
    const auto plain = get({{"Accept-Encoding", refused}});
    EXPECT_EQ(plain->status, 200) << refused;
    EXPECT_EQ(plain->get_header_value("Content-Encoding"), "") << refused;
    EXPECT_EQ(plain->body, find_front_end_asset("/index.html")->bytes) << refused;
  }
  quit(*program);
}

TEST_F(ProgramTest, ServesRecordingsInTheAssetScopeWithByteRanges) {
  std::string flac = "fLaC";
  // The cast wraps around, so the thousand bytes run through all 256 values, zero included, and
  // show that the body is passed on as binary. With the four letters in front the file has 1004
  // bytes, the size the 416 reply reports below.
  for (int i = 0; i < 1000; ++i) flac += static_cast<char>(i);
  testing::write_file(vault() / "rec" / "a b.flac", flac);
  testing::write_file(vault() / "rec" / "notes.txt", "text");
  auto program = start();
  auto http = program->client();
  const httplib::Headers auth{{"Authorization", "Bearer " + program->token()}};
  // Escapes everything but letters, digits, dots and hyphens, slashes included, so the whole
  // absolute path becomes one segment after /asset/: "/a b.flac" turns into "%2Fa%20b.flac". The
  // loop takes unsigned characters because isalnum is undefined for negative values.
  const auto path_of = [](const std::filesystem::path& file) {
    std::string out = "/asset/";
    for (const unsigned char c : file.string()) {
      out += std::isalnum(c) || c == '.' || c == '-' ? std::string(1, static_cast<char>(c))
                                                     : fmt::format("%{:02X}", static_cast<unsigned>(c));
    }
    return out;
  };
  const auto whole = http.Get(path_of(vault() / "rec" / "a b.flac").c_str(), auth);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->status, 200);
  EXPECT_EQ(whole->body, flac);
  EXPECT_EQ(whole->get_header_value("Content-Type"), "audio/flac");
  EXPECT_EQ(whole->get_header_value("Accept-Ranges"), "bytes");

  auto ranged = auth;
  // Both ends of a byte range are included, so 4-9 is six bytes, starting right after the "fLaC"
  // mark.
  ranged.emplace("Range", "bytes=4-9");
  const auto part = http.Get(path_of(vault() / "rec" / "a b.flac").c_str(), ranged);
  ASSERT_TRUE(part);
  EXPECT_EQ(part->status, 206);
  EXPECT_EQ(part->body, flac.substr(4, 6));

  // Past the end: refused, not answered with a length that never arrives.
  auto beyond = auth;
  beyond.emplace("Range", "bytes=5000-");
  const auto unsatisfiable = http.Get(path_of(vault() / "rec" / "a b.flac").c_str(), beyond);
  ASSERT_TRUE(unsatisfiable);
  EXPECT_EQ(unsatisfiable->status, 416);
  EXPECT_EQ(unsatisfiable->get_header_value("Content-Range"), "bytes */1004");

  // The text file exists in the same folder as the recording that was served, so its 403 is about
  // the kind of file; a name that is not there gets 404.
  for (const auto& [file, status] :
       {std::pair{vault() / "rec" / "notes.txt", 403}, std::pair{vault() / "rec" / "missing.wav", 404}}) {
    const auto refused = http.Get(path_of(file).c_str(), auth);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, status) << file;
  }
  // The same path that gave 200 above, now without the token.
  const auto anonymous = http.Get(path_of(vault() / "rec" / "a b.flac").c_str());
  ASSERT_TRUE(anonymous);
  EXPECT_EQ(anonymous->status, 401);
  quit(*program);
}

TEST_F(ProgramTest, SettingsCommandsChangeTheFileAndEmitTheirEvents) {
  auto program = start();
  EventStream events(*program);
  // The stream has to be live before the first setter runs; an event emitted earlier might not
  // reach it.
  ASSERT_TRUE(events.wait_connected());

  const auto settings = program->invoke("get_settings");
  ASSERT_TRUE(settings.contains("ok")) << settings.dump();
  // The override decides the effective folder, while the default one is still reported as the
  // place below the data folder.
  EXPECT_EQ(settings["ok"]["storage"]["effective_vault_root"], vault().string());
  EXPECT_EQ(settings["ok"]["storage"]["vault_root_resolution"], "env_override");
  EXPECT_EQ(settings["ok"]["storage"]["default_vault_root"], (app_data() / "vault").string());
  EXPECT_EQ(settings["ok"]["semantic_search_available"], false);

  // One call to a setter, and the value expected under its key both in the reply and in the
  // settings file.
  struct SetterCase {
    std::string command;
    std::string body;
    std::string key;
    json stored;
  };
  // Numbers outside a setting's range are moved to its nearest bound: 0.1 is stored as 0.2, and
  // 0.7 as 0.5. The 1e39 pair lies beyond what a 32-bit float can hold and must still end at 0.9
  // and 0.3 rather than as an infinity or an error.
  const std::vector<SetterCase> setters{
      {"set_cluster_threshold", R"({"value":0.1})", "diarize_cluster_threshold", 0.2},
      {"set_cluster_threshold", R"({"value":1})", "diarize_cluster_threshold", 1.0},
      {"set_overlap_near", R"({"value":1e39})", "overlap_near", 0.9},
      {"set_overlap_near", R"({"value":-1e39})", "overlap_near", 0.3},
      {"set_auto_attribution_tau_margin", R"({"value":0.7})", "auto_attribution_tau_margin", 0.5},
      {"set_auto_attribution_tau_abs", R"({"value":0.1})", "auto_attribution_tau_abs", 0.3},
      {"set_auto_attribution_enabled", R"({"enabled":false})", "auto_attribution_enabled", false},
      {"set_auto_stop_on_meeting_end", R"({"enabled":false})", "auto_stop_on_meeting_end", false},
      {"set_autostart_enabled", R"({"enabled":true})", "autostart_at_login", true},
      {"set_detection_enabled", R"({"enabled":false})", "detection_enabled", false},
      {"set_hide_dock_icon", R"({"hidden":true})", "hide_dock_icon", true},
      {"set_system_audio_enabled", R"({"enabled":true})", "system_audio_enabled", true},
  };
  for (const auto& c : setters) {
    const auto reply = program->invoke(c.command, c.body);
    ASSERT_TRUE(reply.contains("ok")) << c.command << ": " << reply.dump();
    // The comparison is exact, so a 32-bit value has to be written in its short form: 0.2 widened
    // to a double would read 0.20000000298 and fail.
    EXPECT_EQ(reply["ok"][c.key], c.stored) << c.command << " " << c.body;
    // The file is read right after the reply, without waiting, so a setter must have saved before
    // it answers.
    const auto file = json::parse(testing::read_file(settings_file()));
    EXPECT_EQ(file[c.key], c.stored) << c.command << " " << c.body;
  }
  // The event was emitted during the loop above. The stream keeps everything it receives, so
  // looking for it only now still finds it.
  EXPECT_EQ(events.wait_event("tray:system_audio_toggled"), std::optional<std::string>("true"));

  EXPECT_EQ(program->invoke("recording_consent_status"), json({{"ok", {{"acknowledged", false}}}}));
  const auto acknowledged = program->invoke("acknowledge_recording_consent");
  ASSERT_TRUE(acknowledged.contains("ok")) << acknowledged.dump();
  // The settings hold a whole number, while the status command reduces it to a yes or no.
  EXPECT_TRUE(acknowledged["ok"]["recording_consent_acknowledged"].is_number_integer());
  EXPECT_EQ(program->invoke("recording_consent_status"), json({{"ok", {{"acknowledged", true}}}}));
  quit(*program);

  // The changes outlive the process.
  auto second = start();
  const auto reloaded = second->invoke("get_settings");
  // 1.0 comes from the second call to set_cluster_threshold, which replaced the 0.2 of the first.
  EXPECT_EQ(reloaded["ok"]["diarize_cluster_threshold"], 1.0);
  EXPECT_EQ(reloaded["ok"]["hide_dock_icon"], true);
  quit(*second);
}

TEST_F(ProgramTest, StartUpMigratesAnOldSettingsFileOnce) {
  testing::write_file(settings_file(),
                      R"({"diarize_cluster_threshold": 0.5, "semantic_search_enabled": true})");
  auto program = start();
  // The file is read as soon as the bridge is up, so the migration must be finished and saved by
  // then.
  const auto migrated = json::parse(testing::read_file(settings_file()));
  // Two steps run one after the other, each working on the result of the one before: 0.5 is raised
  // to 0.7, then 0.7 is lowered to 0.55. Only the last value reaches the file, and the log lines
  // below show both steps.
  EXPECT_EQ(migrated["diarize_cluster_threshold"], 0.55);
  EXPECT_EQ(migrated["semantic_search_enabled"], false);
  // One flag is stored for each step. They are what keeps the second start below from running the
  // steps again.
  for (const char* flag : {"cluster_threshold_reset_v1", "cluster_threshold_reset_v2",
                           "model_default_migrated_v1", "semantic_search_optin_reset_v1"}) {
    EXPECT_EQ(migrated[flag], true) << flag;
  }
  EXPECT_EQ(program->invoke("get_settings")["ok"]["diarize_cluster_threshold"], 0.55);
  quit(*program);
  const auto log = program->error_output();
  EXPECT_NE(log.find("settings migration (KVT-322): raising diarize_cluster_threshold 0.5 -> 0.7"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("settings migration (KVT-243): lowering diarize_cluster_threshold 0.7 -> 0.55"),
            std::string::npos)
      << log;

  // Nothing is left to migrate at the next start: the file stays as it is.
  const auto before = testing::read_file(settings_file());
  auto second = start();
  quit(*second);
  // Compared as text, so even rewriting the same settings in another layout would fail.
  EXPECT_EQ(testing::read_file(settings_file()), before);
  EXPECT_EQ(second->error_output().find("settings migration"), std::string::npos) << second->error_output();
}

TEST_F(ProgramTest, MalformedSettingsFileIsLeftAloneAndDefaultsApply) {
  // The text breaks off in the middle of a value. Had the false been picked up all the same, the
  // next check would see it, because the default is true.
  testing::write_file(settings_file(), R"({"detection_enabled": fals)");
  auto program = start();
  EXPECT_EQ(program->invoke("get_settings")["ok"]["detection_enabled"], true);
  quit(*program);
  // Neither the start nor the quit may write defaults over the broken file.
  EXPECT_EQ(testing::read_file(settings_file()), R"({"detection_enabled": fals)");
  EXPECT_NE(program->error_output().find("was malformed"), std::string::npos) << program->error_output();
}

TEST_F(ProgramTest, StartUpFailsWithoutAHomeFolder) {
  // Only root can switch the child to another user id; without that the harness would end the
  // child with 126 before the program starts.
  if (::getuid() != 0) GTEST_SKIP() << "needs root to run as a user without an account entry";
  // That user must be able to reach the program: a checkout below a private folder hides it.
  for (auto folder = std::filesystem::path(KELVANTO_BINARY).parent_path(); folder != folder.parent_path();
       folder = folder.parent_path()) {
    // Every folder on the way down needs the execute bit for others, or the child could not even
    // start the program, and the test would fail for a reason that is not its own. The walk stops
    // at the file system's root, which is its own parent.
    if ((std::filesystem::status(folder).permissions() & std::filesystem::perms::others_exec) ==
        std::filesystem::perms::none)
      GTEST_SKIP() << folder << " is closed to other users";
  }
  // The other user must be able to enter the test's folder, so that closed permissions there
  // cannot be what ends the start.
  std::filesystem::permissions(dir.path(), std::filesystem::perms::all);
  // Neither HOME nor XDG_DATA_HOME, and a user id with no account entry.
  Program program({{{"KELVANTO_VAULT", vault().string()}}, 54321});
  // Returns as soon as the child closes its output, so a failed start does not use up the whole
  // timeout.
  EXPECT_FALSE(program.wait_for_bridge());
  EXPECT_EQ(program.wait_for_exit(), 1);
  EXPECT_NE(program.error_output().find("Failed to setup app: cannot resolve app data dir: "),
            std::string::npos)
      << program.error_output();
}

TEST_F(ProgramTest, StartUpFailsWhenTheVaultCannotBeOpened) {
  // A plain file stands at the vault's path, so no folder can be created or opened there.
  testing::write_file(vault(), "a file where the vault should be");
  Program program(environment());
  EXPECT_FALSE(program.wait_for_bridge());
  EXPECT_EQ(program.wait_for_exit(), 1);
  EXPECT_NE(program.error_output().find("Failed to setup app: open vault: "), std::string::npos)
      << program.error_output();
}

TEST_F(ProgramTest, RefusesABridgeAddressOffLoopback) {
  Program program(environment(), {"--headless", "--bridge", "0.0.0.0:0"});
  EXPECT_EQ(program.wait_for_exit(), 2);
  EXPECT_NE(program.error_output().find("is not a loopback address"), std::string::npos)
      << program.error_output();
}

TEST_F(ProgramTest, HelpPrintsTheUsageAndEndsWell) {
  for (const char* flag : {"--help", "-h"}) {
    Program program(environment(), {flag});
    // Collects standard output until the program closes it, so the text is complete before it is
    // checked.
    const std::string text = program.output();
    EXPECT_EQ(program.wait_for_exit(), 0) << flag << program.error_output();
    EXPECT_TRUE(text.starts_with("usage: kelvanto [--headless] [--bridge 127.0.0.1:PORT]\n")) << text;
    for (const char* named : {"--headless", "--bridge", "KELVANTO_VAULT", "XDG_DATA_HOME", "KELVANTO_LOG"})
      EXPECT_NE(text.find(named), std::string::npos) << named;
    // Help that was asked for goes to standard output alone; after a wrong argument the usage line
    // appears on standard error instead.
    EXPECT_EQ(program.error_output(), "");
  }
  // Nothing else is a way to ask for it.
  Program wrong(environment(), {"--hepl"});
  EXPECT_EQ(wrong.wait_for_exit(), 2);
  EXPECT_EQ(wrong.error_output(),
            "unknown argument --hepl\nusage: kelvanto [--headless] [--bridge 127.0.0.1:PORT]\n");
}

TEST_F(ProgramTest, QuickCommandsAnswerNull) {
  auto program = start();
  // Nothing is being downloaded and a headless program has no window to show, yet each of these
  // calls succeeds with null rather than an error.
  for (const char* command :
       {"cancel_model_download", "cancel_diarization_download", "cancel_summarizer_download",
        "cancel_semantic_search_download", "show_main_window"}) {
    EXPECT_EQ(program->invoke(command), json({{"ok", nullptr}})) << command;
  }
  quit(*program);
  EXPECT_NE(program->error_output().find("summariser download cancel requested"), std::string::npos);
}

// The window shell's libraries (a module loaded only for a window) would cost a headless start more
// than all of its own work; after its start-up scan and a window request it has mapped none of them.
TEST_F(ProgramTest, HeadlessStartMapsNoWindowLibrary) {
  auto program = start();
  // The listing waits for the start-up scan, so the map read below also covers the libraries that
  // scan needed.
  ASSERT_TRUE(program->invoke("list_notes").contains("ok"));
  EXPECT_EQ(program->invoke("show_main_window"), json({{"ok", nullptr}}));
  // The kernel lists the files mapped by a process only while it runs, so this has to come before
  // the quit.
  const std::string maps = testing::read_file(fmt::format("/proc/{}/maps", program->pid()));
  // A check on the check: in an empty or unreadable map none of the window libraries would be
  // found either, and the test would pass without having looked at anything.
  ASSERT_NE(maps.find("/libsqlite3.so"), std::string::npos) << maps;
  for (const char* library :
       {"/kelvanto-shell-gtk.so", "/libgtk-3.so", "/libgdk-3.so", "/libwebkit2gtk-4.1.so",
        "/libjavascriptcoregtk-4.1.so", "/libayatana-appindicator3.so", "/libdbusmenu-gtk3.so"}) {
    EXPECT_EQ(maps.find(library), std::string::npos) << library;
  }
  quit(*program);
}

// A start with windows loads the shell module beside the program first: without a display it ends
// with the shell's error, and a copy of the program without the module beside it names what is missing.
TEST_F(ProgramTest, WindowStartWithoutADisplayOrTheModuleEndsWithItsError) {
  const std::filesystem::path alone = dir.path() / "alone" / "kelvanto";
  std::filesystem::create_directories(alone.parent_path());
  std::error_code linked;
  // A hard link gives the program a second path without copying it, but it works only within one
  // file system, hence the copy as a fallback. A symbolic link could be resolved back to the
  // folder where the module lies.
  std::filesystem::create_hard_link(KELVANTO_BINARY, alone, linked);
  if (linked) std::filesystem::copy_file(KELVANTO_BINARY, alone);
  // The second text stops after the colon because the rest is the loader's own message, which is
  // not fixed here.
  const std::pair<std::filesystem::path, std::string> cases[] = {
      {KELVANTO_BINARY, "error while building kelvanto: no display available\n"},
      {alone, "error while building kelvanto: load " +
                  (alone.parent_path() / "kelvanto-shell-gtk.so").string() + ": "},
  };
  for (const auto& [binary, error] : cases) {
    // The child's environment is built from scratch, so a display variable set for the test run
    // does not reach it and the first case fails on a desktop machine as well.
    auto env = environment();
    env.binary = binary;
    // GTK keeps what its failed start allocated.
    env.variables["ASAN_OPTIONS"] = "detect_leaks=0";
    // Leaving out --headless is what asks for windows; the bridge option is given just as in the
    // other tests.
    Program program(env, {"--bridge", "127.0.0.1:0"});
    EXPECT_EQ(program.wait_for_exit(), 1) << binary;
    EXPECT_NE(program.error_output().find(error), std::string::npos) << program.error_output();
  }
}

}  // namespace
}  // namespace kelvanto::app
