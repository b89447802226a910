/*
 * Feeds literal CalDAV replies to parse_multistatus and checks the responses or the error that
 * come back. Bodies expected to parse go through parse_ok, which unwraps the list for
 * field-by-field checks. Bodies expected to fail go to the parser directly, so that the error
 * itself can be examined.
 */
#include "kelvanto/calendar_remote/multistatus.hpp"

#include <gtest/gtest.h>

namespace kelvanto::calendar_remote {
namespace {

// A parse error is recorded as a non-fatal failure and an empty list is returned, so a caller must
// assert the size before it indexes the result.
std::vector<MultistatusResponse> parse_ok(std::string_view body) {
  auto parsed = parse_multistatus(body);
  EXPECT_TRUE(parsed) << (parsed ? "" : parsed.error().message());
  return parsed ? *parsed : std::vector<MultistatusResponse>{};
}

TEST(ParseMultistatus, HrefsByTheirEnclosingElement) {
  // Elements are matched by local name without regard to case, so D:HREF and X:href both count. An
  // href belongs to its nearest enclosing element, the first one directly in the response wins
  // over /second/, and the 404 status does not discard the properties.
  const auto responses = parse_ok(R"(<?xml version="1.0"?>
<d:multistatus xmlns:d="DAV:" xmlns:c="urn:ietf:params:xml:ns:caldav">
 <d:response>
  <D:HREF>/principals/</D:HREF>
  <d:propstat><d:prop>
   <d:current-user-principal><d:href>/principals/alice/</d:href></d:current-user-principal>
   <c:calendar-home-set><X:href xmlns:X="DAV:">/cal/alice/</X:href></c:calendar-home-set>
  </d:prop><d:status>HTTP/1.1 404 Not Found</d:status></d:propstat>
  <d:href>/second/</d:href>
 </d:response>
</d:multistatus>)");
  ASSERT_EQ(responses.size(), 1u);
  EXPECT_EQ(responses[0].href, "/principals/");
  EXPECT_EQ(responses[0].principal_href, "/principals/alice/");
  EXPECT_EQ(responses[0].home_set_href, "/cal/alice/");
}

TEST(ParseMultistatus, ResourceTypesNamesAndCalendarData) {
  // A response still open when the multistatus element closes is a fault.
  EXPECT_FALSE(parse_multistatus("<multistatus xmlns=\"DAV:\"><response><href>/x</href></multistatus>"));
  // The byte order mark and the DOCTYPE must not stop the parse. The last response has its
  // calendar data directly under the response, with no propstat around it.
  const auto fixed = parse_ok(
      "\xEF\xBB\xBF<!DOCTYPE m [<!ENTITY known \"TEXT\">]><multistatus xmlns=\"DAV:\" "
      "xmlns:C=\"urn:ietf:params:xml:ns:caldav\">"
      "<response><href>/a/</href><propstat><prop><resourcetype><collection/><C:calendar></C:calendar></"
      "resourcetype>"
      "<displayname>Work &amp; Play</displayname></prop></propstat></response>"
      "<response><href>/b/</href><propstat><prop><displayname>   </displayname>"
      "<C:calendar-data>   </C:calendar-data></prop></propstat></response>"
      "<response><href>/c.ics</href><propstat><prop><C:calendar-data><![CDATA[BEGIN:VCALENDAR\r\n"
      "X]]></C:calendar-data></prop></propstat></response>"
      "<response><href>/d.ics</href><C:calendar-data>A&#13;\nB &known; &unknown; "
      "C</C:calendar-data></response>"
      "</multistatus>");
  ASSERT_EQ(fixed.size(), 4u);
  // Types are stored without their prefix in document order, and a self-closed element counts the
  // same as an open and close pair.
  EXPECT_EQ(fixed[0].resource_types, (std::vector<std::string>{"collection", "calendar"}));
  EXPECT_EQ(fixed[0].display_name, "Work & Play");
  // Text made only of white space is reported as absent.
  EXPECT_EQ(fixed[1].display_name, std::nullopt);
  EXPECT_EQ(fixed[1].calendar_data, std::nullopt);
  EXPECT_EQ(fixed[2].calendar_data, "BEGIN:VCALENDAR\r\nX");
  ASSERT_TRUE(fixed[3].calendar_data);
  EXPECT_EQ(fixed[3].calendar_data->find("TEXT"), std::string::npos) << "no entity is substituted";
  // The character reference &#13; is resolved, unlike the named entities, and the line feed after
  // it gives CR LF.
  EXPECT_NE(fixed[3].calendar_data->find("A\r\nB"), std::string::npos);
  EXPECT_TRUE(fixed[3].calendar_data->ends_with("C"));
}

TEST(ParseMultistatus, FaultsAndEmptyBodies) {
  EXPECT_TRUE(parse_ok("").empty());
  // In order: text with no element, a close with no open, crossed tags, a bare ampersand, and a
  // second root.
  for (std::string_view body : {"not xml", "</multistatus>", "<a><b></a>", "<a>&</a>", "<a>x</a><b/>"}) {
    auto parsed = parse_multistatus(body);
    ASSERT_FALSE(parsed) << body;
    EXPECT_TRUE(parsed.error().message().starts_with(
        "unexpected response from calendar provider: malformed CalDAV XML: "))
        << parsed.error().message();
  }
  // Nesting beyond the reader's limit is a fault, not a crash.
  std::string deep;
  for (int i = 0; i < 100000; ++i) deep += "<a>";
  EXPECT_FALSE(parse_multistatus(deep));
}

TEST(ParseMultistatus, AnExternalEntityIsNeverLoaded) {
  const auto responses = parse_ok(
      "<!DOCTYPE m [<!ENTITY x SYSTEM \"file:///etc/passwd\">]>"
      "<multistatus "
      "xmlns=\"DAV:\"><response><href>/a</href><displayname>&x;</displayname></response></multistatus>");
  ASSERT_EQ(responses.size(), 1u);
  // The reference contributes no text, so the name counts as absent while the response itself is
  // kept.
  EXPECT_EQ(responses[0].display_name, std::nullopt);
}

}  // namespace
}  // namespace kelvanto::calendar_remote
