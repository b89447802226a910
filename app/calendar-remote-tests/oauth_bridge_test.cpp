// Google and Microsoft sign-in and reads through the real program against the loopback fakes of
// calendar-remote/tests (provider_fake.py, fake_browser.py) and the private keyring.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "../../platform/tests/test_https_peer.hpp"
#include "calendar/calendar_bridge_fixture.hpp"
#include "kelvanto_test_paths.hpp"

namespace kelvanto::app::testing {
namespace {

// These two scopes make up the whole Google request. The refusal message quotes them in this
// order, so the order matters to the test of a broader grant.
constexpr const char* kGoogleRead = "https://www.googleapis.com/auth/calendar.calendarlist.readonly";
constexpr const char* kGoogleEvents = "https://www.googleapis.com/auth/calendar.events.readonly";

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// Each provider keeps its tokens in an item of its own, chosen by account. A non-zero exit of
// secret-tool gives none, which the tests read as nothing stored.
std::optional<std::string> stored_item(const std::string& account) {
  const std::string command =
      "secret-tool lookup service ing.kelvanto.app.calendar-remote account " + account + " 2>/dev/null";
  FILE* pipe = ::popen(command.c_str(), "r");
  std::string out;
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
  if (::pclose(pipe) != 0) return std::nullopt;
  return out;
}

// Runs the fake provider as a Python child process. The two sides share a folder: the test steers
// the child through config.json and learns what it received from the request log.
class ProviderFake {
 public:
  explicit ProviderFake(const nlohmann::json& config) {
    const auto& d = dir_.path();
    // The configuration and the certificates are written first, because the child is started with
    // their paths.
    set_config(config);
    ::kelvanto::testing::make_test_certificates(d);
    port_ = ::kelvanto::testing::start_port_printing_peer(
        {"/usr/bin/python3", script("provider_fake.py"), (d / "server.pem").string(),
         (d / "server.key").string(), (d / "config.json").string(), log_path().string()},
        pid_, true);  // never outlives a test that crashed
  }
  // Waiting after the kill reaps the child. Members are destroyed after this body, so the folder
  // outlives the process that uses it.
  ~ProviderFake() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  static std::string script(const char* name) {
    return std::string(KELVANTO_SOURCE_DIR) + "/calendar-remote/tests/" + name;
  }
  // Replaces the whole configuration, so an option left out of the new one is gone. Tests also
  // call this while the fake runs to change its behaviour; the temporary stream closes at the end
  // of the statement, so the text is written before the call returns.
  void set_config(const nlohmann::json& config) {
    std::ofstream(dir_.path() / "config.json") << config.dump();
  }
  std::string origin() const { return "https://127.0.0.1:" + std::to_string(port_); }
  fs::path ca_file() const { return dir_.path() / "ca.pem"; }
  fs::path log_path() const { return dir_.path() / "requests.jsonl"; }
  // Reads the log from the start on each call, one JSON object per line, so counts taken from it
  // include the sign-in requests too.
  std::vector<nlohmann::json> requests() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(log_path());
    for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
    return out;
  }

 private:
  TempDir dir_;
  pid_t pid_ = -1;
  int port_ = 0;
};

class OAuthBridgeTest : public CalendarBridgeTest {
 protected:
  // Starts the fake before the program, whose environment needs the fake's port and CA file. Both
  // client ids are set, so either provider can be used in the same run.
  void start_with(const nlohmann::json& config) {
    ASSERT_FALSE(env("DBUS_SESSION_BUS_ADDRESS").empty())
        << "run under calendar-remote/tests/run-with-keyring.sh";
    fake = std::make_unique<ProviderFake>(config);
    start({{"DBUS_SESSION_BUS_ADDRESS", env("DBUS_SESSION_BUS_ADDRESS")},
           {"XDG_RUNTIME_DIR", env("XDG_RUNTIME_DIR")},
           {"KELVANTO_TEST_CA_FILE", fake->ca_file().string()},
           {"KELVANTO_TEST_PROVIDER_ORIGIN", fake->origin()},
           {"KELVANTO_TEST_BROWSER", ProviderFake::script("fake_browser.py")},
           {"KELVANTO_GOOGLE_OAUTH_CLIENT_ID", "google-client"},
           {"KELVANTO_MS_GRAPH_CLIENT_ID", "ms-client"},
           {"KELVANTO_LOG", "trace"}});
  }
  std::string error_of(const nlohmann::ordered_json& reply) const {
    return reply.contains("error") ? reply["error"].get<std::string>() : reply.dump();
  }
  // The fragments leave out the provider's name, so -access-1 finds the first access token of
  // Google and Microsoft alike. It reads the running program's output, so it belongs at the end of
  // a test, before the program is released.
  void expect_no_secret_in_log() {
    const std::string log = program->error_output();
    for (const char* secret : {"-access-1", "-access-2", "-refresh-1", "code-"})
      EXPECT_EQ(log.find(secret), std::string::npos) << secret;
  }

  std::unique_ptr<ProviderFake> fake;
};

// The refusal must stay hidden from the caller: the calendar list comes back complete, and only
// the stored item shows that a renewal took place.
TEST_F(OAuthBridgeTest, GraphSignInRenewsOnceOnA401AndReads) {
  write_file(note_path("graph"), calendar_note("01HF7YAT000000000000000041", "2026-01-05T08:30:00Z"));
  start_with({{"scope", "Calendars.Read offline_access openid"}, {"graph_401_once", true}});
  EXPECT_EQ(ok("calendar_remote_connect", {{"provider", "microsoft"}}).dump(),
            R"({"available":true,"managed":false,"connected":true,"provider":"microsoft"})");
  EXPECT_EQ(stored_item("microsoft"),
            R"({"access_token":"microsoft-access-1","refresh_token":"microsoft-refresh-1",)"
            R"("scope":"Calendars.Read offline_access openid"})");
  EXPECT_EQ(ok("calendar_remote_calendars").dump(),
            R"([{"id":"AAMk=a/b","title":"Calendar"},{"id":"plain","title":"plain"}])");
  // Renewed once: the new access token, the old refresh token and the granted scope kept.
  EXPECT_EQ(stored_item("microsoft"),
            R"({"access_token":"microsoft-access-2","refresh_token":"microsoft-refresh-1",)"
            R"("scope":"Calendars.Read offline_access openid"})");

  ok("set_remote_calendar_selection", {{"calendarIds", {"AAMk=a/b"}}});
  ok("set_calendar_enabled", {{"enabled", true}});
  EXPECT_EQ(
      ok("enrich_note_from_calendar", {{"noteId", "01HF7YAT000000000000000041"}}).dump(),
      R"({"applied":true,"context":{"title":"Graph review","attendees":["Dee"],"source":"Outlook Calendar"},)"
      R"("meeting_link":{"url":"https://teams.microsoft.com/l/meetup-join/x","app":"Microsoft Teams"}})");
  // Without this flag the loop would pass even if no request had matched. The id AAMk=a/b has to
  // appear as AAMk%3Da%2Fb, since a bare slash would split it into two path segments.
  bool saw_view = false;
  for (const auto& request : fake->requests()) {
    if (request["path"] != "/v1.0/me/calendars/AAMk%3Da%2Fb/calendarView") continue;
    saw_view = true;
    EXPECT_EQ(request["prefer"], "outlook.timezone=\"UTC\"");
    // The later read must carry the renewed token, not the one first issued.
    EXPECT_EQ(request["authorization"], "Bearer microsoft-access-2");
  }
  EXPECT_TRUE(saw_view);
  ok("calendar_remote_disconnect");
  EXPECT_EQ(stored_item("microsoft"), std::nullopt);
  expect_no_secret_in_log();
}

TEST_F(OAuthBridgeTest, ASlowCalendarHostHoldsNoOtherCommand) {
  write_file(note_path("graph"), calendar_note("01HF7YAT000000000000000041", "2026-01-05T08:30:00Z"));
  start_with({{"scope", "Calendars.Read offline_access openid"}});
  ok("calendar_remote_connect", {{"provider", "microsoft"}});
  // Switched on only after sign-in, so that connecting is not slowed as well.
  fake->set_config({{"scope", "Calendars.Read offline_access openid"}, {"drip_calendars", true}});
  // More calls than the command pool has workers, each held by the host for its whole time-out.
  std::vector<std::thread> slow;
  // The results are ignored: these calls exist to occupy the program, and they are cut off when it
  // quits.
  for (int i = 0; i < 12; ++i) slow.emplace_back([&] { (void)call("calendar_remote_calendars"); });
  // The fake's log proves that calls have reached the host, which a started thread alone would
  // not. The loop below checks up to 1000 times, 20 ms apart, so it gives up after somewhat more
  // than 20 s.
  const auto listed = [&] {
    int lists = 0;
    for (const auto& request : fake->requests()) lists += request["path"] == "/v1.0/me/calendars";
    return lists;
  };
  // At least as many as there are command workers have reached the host.
  for (int i = 0; i < 1000 && listed() < 8; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_GE(listed(), 8);
  // The clock starts once the calls are known to be held, and the limit covers both commands below
  // together.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ok("list_notes").size(), 1u);
  EXPECT_TRUE(call("get_settings").contains("ok"));
  // Generous for a loaded two-processor machine; held behind the host, the listing waited 30 s.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  // The quit does not wait for the host either; the held calls then end.
  EXPECT_EQ(program->invoke("quit_app"), nlohmann::json({{"ok", nullptr}}));
  EXPECT_EQ(program->wait_for_exit(std::chrono::seconds(10)), 0) << program->error_output();
  // The threads are joined after the exit, which ends their calls, and before the program object
  // they work through is released.
  for (auto& thread : slow) thread.join();
  program.reset();
}

// The 401 arrives with nothing to renew from. The caller gets an empty list rather than an error,
// and the reason appears only in the log.
TEST_F(OAuthBridgeTest, AnExpiredTokenWithoutRefreshTokenIsNotRenewed) {
  start_with({{"scope", "Calendars.Read"}, {"graph_401_once", true}, {"no_refresh", true}});
  ok("calendar_remote_connect", {{"provider", "microsoft"}});
  // The absent refresh token is stored as an explicit null, so the item keeps the same three keys.
  EXPECT_EQ(stored_item("microsoft"),
            R"({"access_token":"microsoft-access-1","refresh_token":null,"scope":"Calendars.Read"})");
  EXPECT_EQ(ok("calendar_remote_calendars").dump(), "[]");
  EXPECT_TRUE(program->wait_for_log(
      "outlook calendar: calendars list failed: remote calendar not configured: refresh_token"));
  // Each comparison adds 0 or 1. The sign-in itself accounts for one post, so a second would be an
  // attempt to renew.
  int token_posts = 0;
  for (const auto& request : fake->requests()) token_posts += request["path"] == "/common/oauth2/v2.0/token";
  EXPECT_EQ(token_posts, 1) << "the code exchange, and no renewal";
  ok("calendar_remote_disconnect");
  EXPECT_EQ(stored_item("microsoft"), std::nullopt);
  expect_no_secret_in_log();
}

// Disconnecting has an effect at the provider too, besides deleting the local item.
TEST_F(OAuthBridgeTest, GoogleDisconnectRevokesTheRefreshToken) {
  start_with({{"scope", std::string(kGoogleRead) + " " + kGoogleEvents}});
  EXPECT_EQ(ok("calendar_remote_connect", {{"provider", "google"}})["provider"], "google");
  EXPECT_EQ(ok("calendar_remote_calendars").dump(), R"([{"id":"me@example.com","title":"Mine"}])");
  EXPECT_TRUE(ok("calendar_remote_disconnect").is_null());
  EXPECT_EQ(stored_item("google"), std::nullopt);
  std::vector<std::string> revoked;
  for (const auto& request : fake->requests()) {
    if (request["path"] == "/revoke") {
      revoked.push_back(request["token"]);
      // The token to revoke travels as a field of the request, so no authorization header may
      // accompany it.
      EXPECT_TRUE(request["authorization"].is_null());
    }
  }
  // Comparing the whole list checks the token and the number of calls at once: one revocation, and
  // none for the access token.
  EXPECT_EQ(revoked, std::vector<std::string>{"google-refresh-1"});
  expect_no_secret_in_log();
}

TEST_F(OAuthBridgeTest, ABroaderGrantOrAWrongStateStoresNothing) {
  // One requested scope, one that was never requested, and the calendar list scope missing. The
  // extra one is what the refusal names.
  const std::string broader = std::string(kGoogleEvents) + " https://www.googleapis.com/auth/calendar";
  start_with({{"scope", broader}});
  EXPECT_EQ(error_of(call("calendar_remote_connect", {{"provider", "google"}})),
            "sign-in was refused: the account granted broader access (" + broader +
                ") than the read-only access requested (" + kGoogleRead + " " + kGoogleEvents +
                "); nothing was saved");
  EXPECT_EQ(stored_item("google"), std::nullopt);
  EXPECT_EQ(ok("calendar_remote_status")["connected"], false);

  // The scope is acceptable this time, so only the altered state in the redirect can stop the
  // sign-in.
  fake->set_config({{"scope", "Calendars.Read"}, {"redirect_state", "forged"}});
  EXPECT_EQ(error_of(call("calendar_remote_connect", {{"provider", "microsoft"}})),
            "sign-in was not completed: state mismatch on redirect");
  EXPECT_EQ(stored_item("microsoft"), std::nullopt);
  // Provider names are matched with their case: google is accepted above, while Google is refused
  // as unsupported.
  EXPECT_EQ(error_of(call("calendar_remote_connect", {{"provider", "Google"}})),
            "Unsupported calendar provider: Google");
  expect_no_secret_in_log();
}

}  // namespace
}  // namespace kelvanto::app::testing
