#include "kelvanto/calendar_remote/caldav_client.hpp"

#include <gtest/gtest.h>

#include "kelvanto/calendar_remote/caldav_source.hpp"

namespace kelvanto::calendar_remote {
namespace {

struct UrlCase {
  std::string url;
  std::string outcome;  // "host:port" or the error message
};

std::string outcome(const std::expected<CalDavOrigin, CalendarRemoteError>& result) {
  if (!result) return result.error().message();
  return result->host + ":" + std::to_string(result->port);
}

TEST(ValidateCalDavUrl, Table) {
  const std::string https = "remote calendar not configured: CalDAV server URL must start with https://";
  const std::string host = "remote calendar not configured: CalDAV server URL has no host";
  const std::string port = "remote calendar not configured: CalDAV server URL has an invalid port";
  const std::vector<UrlCase> cases = {
      {"https://Cal.Example.COM/dav/", "cal.example.com:443"},
      {"https://cal.example.com:8443", "cal.example.com:8443"},
      {"https://cal.example.com:+8443/x", "cal.example.com:8443"},
      {"https://user:secret@cal.example.com/", "cal.example.com:443"},
      {"https://cal.example.com?x#y", "cal.example.com:443"},
      {"http://cal.example.com", https},
      {"HTTPS://cal.example.com", https},
      {"https:/", https},
      {"https://", host},
      {"https:///path", host},
      {"https://user@", host},
      {"https://cal.example.com:", port},
      {"https://cal.example.com:+", port},
      {"https://cal.example.com:65536", port},
      {"https://cal.example.com:8a", port},
      {"https://[::1]", port},
      {"https://[::1]:8443", "[::1]:8443"},
      {"https://:8443", host},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(validate_caldav_url(c.url)), c.outcome) << c.url;
}

TEST(CalDavOriginText, LeavesOutPort443Only) {
  EXPECT_EQ(caldav_origin_text({"h", 443}), "https://h");
  EXPECT_EQ(caldav_origin_text({"h", 8443}), "https://h:8443");
  EXPECT_EQ(caldav_origin_text({"h", 80}), "https://h:80");
}

TEST(ResolveHref, Table) {
  const CalDavOrigin origin{"cal.example.com", 443};
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/dav/user/", "https://cal.example.com/dav/user/"},
      {"  /dav/x  ", "https://cal.example.com/dav/x"},
      {"https://cal.example.com", "https://cal.example.com/"},
      {"https://CAL.example.com:443/a?b=1#c", "https://cal.example.com/a?b=1#c"},
      {"https://cal.example.com:8443/a",
       "unexpected response from calendar provider: cross-origin href refused: https://cal.example.com:8443 "
       "is not the "
       "enrolled origin https://cal.example.com"},
      {"https://other.example.com/a",
       "unexpected response from calendar provider: cross-origin href refused: https://other.example.com is "
       "not the "
       "enrolled origin https://cal.example.com"},
      {"http://cal.example.com/a",
       "unexpected response from calendar provider: non-https or protocol-relative href refused: "
       "http://cal.example.com/a"},
      {"//cal.example.com/a",
       "unexpected response from calendar provider: non-https or protocol-relative href refused: "
       "//cal.example.com/a"},
      {"/a?next=https://evil",
       "unexpected response from calendar provider: non-https or protocol-relative href refused: "
       "/a?next=https://evil"},
      {"dav/x",
       "unexpected response from calendar provider: unsupported href form (expected an origin-relative path "
       "or "
       "same-origin https URL): dav/x"},
      {"   ", "unexpected response from calendar provider: empty href"},
      // A header smuggled into the request line is refused before anything is sent.
      {"/cal\r\nX-Injected: 1",
       "unexpected response from calendar provider: unsupported href form (expected an origin-relative path "
       "or "
       "same-origin https URL): /cal\r\nX-Injected: 1"},
      {"https://", "remote calendar not configured: CalDAV server URL has no host"},
  };
  for (const auto& [href, expected] : cases) {
    auto resolved = resolve_href(origin, href);
    EXPECT_EQ(resolved ? *resolved : resolved.error().message(), expected) << href;
  }
}

TEST(CalDavClient, BasicValueIsStandardBase64OfTheUntrimmedCredential) {
  auto client = caldav_client({"h", 443}, {" al ice", "pa:ss é"});
  ASSERT_TRUE(client);
  EXPECT_EQ(client->authorization, "Basic " + base64_standard(" al ice:pa:ss é"));
  EXPECT_EQ(base64_standard(""), "");
  EXPECT_EQ(base64_standard("f"), "Zg==");
  EXPECT_EQ(base64_standard("fo"), "Zm8=");
  EXPECT_EQ(base64_standard("foo"), "Zm9v");
  EXPECT_EQ(base64_standard("\xff\xfe"), "//4=");
}

TEST(CalDavRequests, BodiesAndTimeTexts) {
  EXPECT_EQ(kPrincipalQuery.size(), 123u);
  EXPECT_EQ(kHomeQuery.size(), 158u);
  EXPECT_EQ(kListingQuery.size(), 129u);
  const auto start = base::UtcInstant{1709631000, 500'000'000};  // 2024-03-05 09:30:00.5
  const auto end = base::UtcInstant{1709631001, 500'000'000};
  EXPECT_EQ(caldav_time_text(start), "20240305T093000Z");
  const std::string query = events_query(start, end);
  EXPECT_NE(query.find("<C:expand start=\"20240305T093000Z\" end=\"20240305T093001Z\"/>"), std::string::npos);
  EXPECT_NE(query.find("    <C:time-range start=\"20240305T093000Z\" end=\"20240305T093001Z\"/>\n"),
            std::string::npos);
  EXPECT_TRUE(query.ends_with("\n</C:calendar-query>"));
}

}  // namespace
}  // namespace kelvanto::calendar_remote
