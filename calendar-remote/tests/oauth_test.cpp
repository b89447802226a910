/*
 * Checks the parts of an OAuth sign-in, from encoding, PKCE and scope checks to the authorize URL,
 * along with the reading of Graph times. Those tests compare direct calls with fixed values. The
 * redirect test instead opens a real loopback listener and plays the browser on a second thread
 * while wait_for_redirect runs on the test's own thread. The listener must be bound and listening
 * before that thread starts, and the thread joined before its page is read.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "kelvanto/calendar_remote/oauth_client.hpp"
#include "kelvanto/calendar_remote/oauth_sign_in.hpp"
#include "kelvanto/calendar_remote/provider_sources.hpp"

namespace kelvanto::calendar_remote {
namespace {

TEST(Encoding, PercentFormAndDecode) {
  EXPECT_EQ(percent_encode(""), "");
  EXPECT_EQ(percent_encode(" "), "%20");
  // Encoding works on UTF-8 bytes, not characters, so one two-byte letter gives two escapes.
  EXPECT_EQ(percent_encode("é"), "%C3%A9");
  EXPECT_EQ(percent_encode("Calendars.Read offline_access~"), "Calendars.Read%20offline_access~");
  EXPECT_EQ(percent_encode("a=b/c@d"), "a%3Db%2Fc%40d");
  // The form variant writes a space as a plus sign and leaves the asterisk alone, where
  // percent_encode writes %20.
  EXPECT_EQ(form_encode("a b$:+*"), "a+b%24%3A%2B*");
  EXPECT_EQ(percent_decode("a+b%2Bc"), "a b+c");
  // Escapes that are not two hex digits pass through unchanged: zz is not hex, and %4 is cut
  // short.
  EXPECT_EQ(percent_decode("%zz%4"), "%zz%4");
  // The byte FF cannot occur in UTF-8, so it becomes U+FFFD, which is EF BF BD in UTF-8.
  EXPECT_EQ(percent_decode("%ff"), "\xEF\xBF\xBD");
  // Empty pieces between ampersands are skipped, a key without an equals sign gets an empty value,
  // and repeated keys are kept in order. Values are decoded after the split, so %3D cannot act as
  // a separator.
  EXPECT_EQ(query_pairs("&state=a&&code&state=b&x=%3D"),
            (std::vector<std::pair<std::string, std::string>>{
                {"state", "a"}, {"code", ""}, {"state", "b"}, {"x", "="}}));
}

TEST(Pkce, VerifierChallengeAndState) {
  auto pair = pkce_pair();
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->verifier.size(), 43u);
  // A SHA-256 digest has 32 bytes, or 256 bits; at 6 bits a character that takes 43 characters
  // without padding.
  EXPECT_EQ(pair->challenge.size(), 43u);
  EXPECT_EQ(
      pair->verifier.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
      std::string::npos);
  // RFC 7636 appendix B.
  EXPECT_EQ(pkce_pair_from("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk").challenge,
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  // 16 bytes are 128 bits, which need 22 characters at 6 bits each.
  EXPECT_EQ(base64url(*random_bytes(16)).size(), 22u);
}

TEST(GrantedScopes, Table) {
  const std::vector<std::string> microsoft = {"Calendars.Read", "offline_access"};
  const std::vector<std::string> google = {"https://www.googleapis.com/auth/calendar.calendarlist.readonly",
                                           "https://www.googleapis.com/auth/calendar.events.readonly"};
  // The identity scopes openid, profile and email are tolerated although they were not requested.
  EXPECT_TRUE(check_granted_scopes("Calendars.Read offline_access openid profile email", microsoft));
  // The resource prefix is ignored in the comparison, and the missing offline_access is no fault:
  // the check refuses extra access, not less access.
  EXPECT_TRUE(check_granted_scopes("https://graph.microsoft.com/Calendars.Read", microsoft));
  EXPECT_TRUE(check_granted_scopes("", microsoft));
  EXPECT_FALSE(check_granted_scopes("Calendars.Read User.Read", microsoft));
  EXPECT_TRUE(check_granted_scopes(google[0] + " " + google[1], google));
  auto broader = check_granted_scopes(google[1] + " https://www.googleapis.com/auth/calendar", google);
  ASSERT_FALSE(broader);
  EXPECT_EQ(broader.error().message(),
            "sign-in was refused: the account granted broader access (" + google[1] +
                " https://www.googleapis.com/auth/calendar) than the read-only access requested (" +
                google[0] + " " + google[1] + "); nothing was saved");
}

TEST(AuthorizeUrl, PairsInOrder) {
  auto provider = oauth_provider("microsoft");
  ASSERT_TRUE(provider);
  EXPECT_EQ(authorize_url(*provider, "id", "http://127.0.0.1:5", "ch", "st"),
            provider->authorize_endpoint +
                "?response_type=code&client_id=id&redirect_uri=http%3A%2F%2F127.0.0.1%3A5&scope=Calendars."
                "Read%20offline_"
                "access&code_challenge=ch&code_challenge_method=S256&state=st&prompt=consent");
  EXPECT_FALSE(oauth_provider("Google"));
}

TEST(GraphTime, Table) {
  // A time without a zone is read as UTC. The seven fraction digits count units of 100 ns, so
  // .1234567 becomes 123456700 ns.
  EXPECT_EQ(graph_time("2024-03-05T09:30:00.1234567"), (base::UtcInstant{1709631000, 123456700}));
  EXPECT_EQ(graph_time("2024-03-05T09:30:00.1234567Z"), (base::UtcInstant{1709631000, 123456700}));
  EXPECT_EQ(graph_time("2024-03-05T09:30:00"), (base::UtcInstant{1709631000, 0}));
  // A numeric offset is refused, not converted.
  EXPECT_FALSE(graph_time("2024-03-05T09:30:00+02:00"));
  EXPECT_FALSE(graph_time("2024-03-05"));
}

// A listener on loopback and a client that sends `request` (nothing when empty) and reads the page.
struct Redirect {
  // Starts as an error because a default-constructed expected would hold an empty code, which is
  // also a legitimate outcome in the table below.
  std::expected<std::string, CalendarRemoteError> code = std::unexpected(CalendarRemoteError{});
  std::string page;
};

// Runs one exchange: the client thread connects, sends the request and collects the reply until
// the server closes, while this thread waits for the redirect. With send_nothing_and_wait the
// client stays connected and silent, so the wait has to end by its own time limits.
Redirect redirect_with(const std::string& request, bool send_nothing_and_wait = false) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  EXPECT_EQ(::listen(listener, 4), 0);
  // The port was left at zero, so the kernel picked a free one. getsockname writes it back into
  // address, which the client thread reads, so this must come before the thread starts.
  socklen_t length = sizeof address;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  Redirect result;
  std::thread browser([&] {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    if (!request.empty()) ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    // Closing only the sending side shows the server the end of input at once, while the client
    // can still receive a page.
    if (!send_nothing_and_wait && request.empty()) ::shutdown(fd, SHUT_WR);
    char buffer[4096];
    ssize_t n = 0;
    while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0)
      result.page.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
  });
  result.code =
      wait_for_redirect(listener, "S1", {std::chrono::milliseconds(10'000), std::chrono::milliseconds(300)});
  ::close(listener);
  // The thread writes result.page through a reference, so it must finish before result is
  // returned.
  browser.join();
  return result;
}

TEST(WaitForRedirect, Table) {
  const auto get = [](std::string target) {
    return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  };
  struct Case {
    std::string request;
    std::string outcome;  // the code, or the error's message
    std::string page;     // the heading of the page sent, empty for none
  };
  // The rows fix the order of the checks: state first, then a provider error, then the code. The
  // path does not matter, the first of two state values decides, and an error wins over a code
  // sent with it. A code that is present but empty is accepted, while a missing one is not.
  const std::vector<Case> cases = {
      {get("/?state=S1&code=C%2B1"), "C+1", "Kelvanto is connected. You can close this tab."},
      {get("/favicon.ico?code=C&state=S1"), "C", "Kelvanto is connected. You can close this tab."},
      {get("/callback?state=S1&code="), "", "Kelvanto is connected. You can close this tab."},
      {get("/?state=S2&code=C"), "sign-in was not completed: state mismatch on redirect",
       "Sign-in could not be verified. You can close this tab."},
      {get("/?state=S2&state=S1&code=C"), "sign-in was not completed: state mismatch on redirect",
       "Sign-in could not be verified. You can close this tab."},
      {get("/?state=S1&error=access_denied&code=C"),
       "sign-in was not completed: provider returned error: access_denied",
       "Sign-in was cancelled. You can close this tab."},
      {get("/?state=S1"), "sign-in was not completed: no authorization code in redirect", ""},
      {"", "sign-in was not completed: state mismatch on redirect", ""},
  };
  for (const auto& c : cases) {
    const Redirect r = redirect_with(c.request);
    EXPECT_EQ(r.code ? *r.code : r.code.error().message(), c.outcome) << c.request;
    // Rows without a page check only the outcome.
    if (!c.page.empty()) {
      EXPECT_TRUE(r.page.starts_with("HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n"))
          << r.page;
      EXPECT_NE(r.page.find("<h2>" + c.page + "</h2>"), std::string::npos) << r.page;
    }
  }
  // The connection stays open with no request, so the wait must give up by itself and send no
  // page.
  const Redirect silent = redirect_with("", true);
  ASSERT_FALSE(silent.code);
  EXPECT_EQ(silent.code.error().kind, CalendarRemoteError::Kind::NotCompleted);
  EXPECT_TRUE(silent.page.empty());
}

}  // namespace
}  // namespace kelvanto::calendar_remote
