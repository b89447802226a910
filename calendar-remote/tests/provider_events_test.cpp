/*
 * Passes literal JSON replies to the Graph, Google and token readers and compares the results with
 * expected values. The two event readers produce the same event type but follow different rules
 * for offsets and empty texts, so each has its own mapping test. An entry that cannot be used is
 * left out of the list, while a body that is not JSON fails as a whole.
 */
#include <gtest/gtest.h>

#include "kelvanto/calendar_remote/oauth_client.hpp"
#include "kelvanto/calendar_remote/provider_sources.hpp"

namespace kelvanto::calendar_remote {
namespace {

// The result is dereferenced unchecked, so the text must be a valid RFC 3339 time.
base::UtcInstant instant_at(std::string_view text) {
  return *base::parse_rfc3339(text);
}

TEST(GraphEvents, Mapping) {
  auto events = read_graph_events(R"({"value":[
    {"subject":"A","start":{"dateTime":"2026-01-05T08:00:00.1234567"},"end":{"dateTime":"2026-01-05T09:00:00Z"},
     "attendees":[{"type":"resource","emailAddress":{"name":"Room"}},{"emailAddress":{"name":"","address":"x@y"}},
                  {"emailAddress":{"address":"z@y"}},{"emailAddress":{}}],
     "location":{"displayName":""},"bodyPreview":"","onlineMeeting":{"joinUrl":""},"webLink":"https://web"},
    {"subject":"B","isCancelled":true,"start":{"dateTime":"2026-01-05T08:00:00"},"end":{"dateTime":"2026-01-05T09:00:00"}},
    {"subject":"C","isCancelled":false,"start":{"dateTime":"2026-01-05T08:00:00+02:00"},"end":{"dateTime":"2026-01-05T09:00:00"}},
    {"start":{"dateTime":"2026-01-05T08:00:00"},"end":{"dateTime":"2026-01-05T09:00:00"},
     "location":{"displayName":"Here"},"onlineMeetingUrl":"https://online","webLink":"https://web"},
    5]})",
                                  "cal");
  ASSERT_TRUE(events) << events.error().message();
  // Two of five entries remain: B is cancelled, C has a numeric offset in its start, and the bare
  // 5 is not an object. None of them fails the whole reply.
  ASSERT_EQ(events->size(), 2u);
  const auto& a = (*events)[0];
  EXPECT_EQ(a.title, "A");
  EXPECT_EQ(a.start, (base::UtcInstant{instant_at("2026-01-05T08:00:00Z").seconds, 123456700}));
  // The room is dropped as a resource. An empty name is kept as it is, the address is used only
  // when the name is missing, and an attendee with neither is dropped.
  EXPECT_EQ(a.attendees, (std::vector<std::string>{"", "z@y"}));
  EXPECT_EQ(a.location, std::nullopt);
  EXPECT_EQ(a.notes, std::nullopt);
  EXPECT_EQ(a.url, "") << "an empty joinUrl hides webLink";
  EXPECT_EQ(a.calendar_id, "cal");
  const auto& d = (*events)[1];
  EXPECT_EQ(d.title, "");
  EXPECT_EQ(d.location, "Here");
  EXPECT_EQ(d.url, "https://online");
  EXPECT_FALSE(read_graph_events("not json", "cal"));
  // A value of the wrong type reads as no events, not as an error.
  EXPECT_TRUE(read_graph_events(R"({"value":{}})", "cal")->empty());
}

TEST(GraphEvents, AtMostFiftyPerCalendar) {
  std::string body = R"({"value":[)";
  // All 60 entries are valid, so only the cap can reduce the list to 50.
  for (int i = 0; i < 60; ++i) {
    body += std::string(i ? "," : "") +
            R"({"start":{"dateTime":"2026-01-05T08:00:00"},"end":{"dateTime":"2026-01-05T09:00:00"}})";
  }
  EXPECT_EQ(read_graph_events(body + "]}", "c")->size(), 50u);
}

TEST(GoogleEvents, Mapping) {
  auto events = read_google_events(R"({"items":[
    {"summary":"A","start":{"dateTime":"2026-01-05T09:00:00+02:00"},"end":{"dateTime":"2026-01-05T10:00:00+02:00"},
     "attendees":[{"resource":true,"displayName":"Room"},{"resource":false,"displayName":""},{"email":"e@x"},{}],
     "location":"","description":"","htmlLink":"https://html"},
    {"summary":"All day","start":{"date":"2026-01-05"},"end":{"date":"2026-01-06"},"status":"tentative",
     "hangoutLink":"https://meet","htmlLink":"https://html"},
    {"summary":"Bad","start":{"dateTime":"nope","date":"2026-01-05"},"end":{"date":"2026-01-06"}},
    {"summary":"Off","status":"cancelled","start":{"date":"2026-01-05"},"end":{"date":"2026-01-06"}}]})",
                                   "me@example.com");
  ASSERT_TRUE(events);
  // A start time that cannot be parsed drops the event even though a date stands beside it.
  // Cancelled events go too, while tentative ones stay.
  ASSERT_EQ(events->size(), 2u);
  // The offset is applied here, so 09:00 at +02:00 becomes 07:00 UTC; the Graph reader drops such
  // an event.
  EXPECT_EQ((*events)[0].start, instant_at("2026-01-05T07:00:00Z"));
  EXPECT_EQ((*events)[0].attendees, (std::vector<std::string>{"", "e@x"}));
  EXPECT_EQ((*events)[0].location, "") << "an empty location stays, unlike Graph";
  EXPECT_EQ((*events)[0].notes, "");
  EXPECT_EQ((*events)[0].url, "https://html");
  // All-day dates become midnight UTC, so this one-day event lasts exactly 24 hours.
  EXPECT_EQ((*events)[1].start, instant_at("2026-01-05T00:00:00Z"));
  EXPECT_EQ((*events)[1].end, instant_at("2026-01-06T00:00:00Z"));
  // The meeting link is preferred to the link to the event's page.
  EXPECT_EQ((*events)[1].url, "https://meet");
}

TEST(TokenReply, Table) {
  EXPECT_EQ(read_token_reply(R"({"access_token":"a","expires_in":5})").value(),
            (RemoteToken{"a", std::nullopt, ""}));
  // A refresh token that is not a string counts as absent, whereas an access token of the wrong
  // type fails the reply.
  EXPECT_EQ(read_token_reply(R"({"access_token":"a","refresh_token":7,"scope":"s"})").value(),
            (RemoteToken{"a", std::nullopt, "s"}));
  EXPECT_EQ(read_token_reply(R"({"access_token":5})").error().message(),
            "unexpected response from calendar provider: no access_token in token response");
  EXPECT_EQ(read_token_reply(R"([1])").error().message(),
            "unexpected response from calendar provider: no access_token in token response");
  auto broken = read_token_reply(R"({"access_token":"secret-abc)");
  ASSERT_FALSE(broken);
  // The message gives the position of the fault but none of the body, which can contain a token.
  EXPECT_NE(broken.error().message().find(" at line 1 column "), std::string::npos);
  EXPECT_EQ(broken.error().message().find("secret"), std::string::npos);
}

}  // namespace
}  // namespace kelvanto::calendar_remote
