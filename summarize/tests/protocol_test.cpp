/*
 * Fixes the JSON exchanged with the companion. Requests are compared as whole strings, so member
 * order, spacing and the omission of absent members are all part of the expectation. Replies
 * follow two regimes: the outer object is strict and fails with a message giving line and column,
 * while inside the summary a value of the wrong type falls back to a default. Broken JSON, or a
 * repeated member of the summary itself, still fails the whole reply.
 */
#include "kelvanto/summarize/protocol.hpp"

#include <gtest/gtest.h>

namespace kelvanto::summarize {
namespace {

TEST(EncodeRequest, CompactInDeclarationOrderWithAbsentMembersLeftOut) {
  SummaryRequest request;
  request.model_path = "/models/m.gguf";
  request.lines = {{"Ana", "Hi \"there\"\n"}, {std::nullopt, "no speaker"}};
  // The token limits are not set above, so 6000 and 1024 are the defaults of SummaryRequest. An
  // absent speaker leaves out its key instead of writing null.
  EXPECT_EQ(*encode_request(request),
            R"({"model_path":"/models/m.gguf","lines":[{"speaker":"Ana","text":"Hi \"there\"\n"},)"
            R"({"text":"no speaker"}],"max_input_tokens":6000,"max_output_tokens":1024})");
  request.manual_notes = "mine";
  // An emptied list is still written as [], unlike an absent optional.
  request.lines.clear();
  EXPECT_EQ(*encode_request(request),
            R"({"model_path":"/models/m.gguf","lines":[],"manual_notes":"mine","max_input_tokens":6000,)"
            R"("max_output_tokens":1024})");
  EXPECT_EQ(*encode_request(GenerateRequest{"/m", "sys", "usr", 64}),
            R"({"kind":"generate","model_path":"/m","system":"sys","user":"usr","max_new_tokens":64})");
}

TEST(EncodeRequest, ModelPathThatIsNotUtf8Fails) {
  SummaryRequest request;
  request.model_path = std::string("/models/\xff.gguf");
  // Callers put their own prefix before this text, such as "encode sidecar request: " in the
  // one-shot call.
  EXPECT_EQ(encode_request(request).error().message, "path contains invalid UTF-8 characters");
  EXPECT_EQ(encode_request(GenerateRequest{request.model_path, "", "", 1}).error().message,
            "path contains invalid UTF-8 characters");
}

TEST(DecodeSidecarResponse, StrictOutsideTheSummary) {
  struct Case {
    std::string text;
    std::string error;  // empty: decodes
  };
  // Columns count bytes up to where the fault is noticed: in {"degraded":"yes"} the closing quote
  // of the value is byte 17, and the second "error" key ends at byte 20. Unknown members are
  // skipped and a null summary is accepted, but null is no boolean.
  const Case cases[] = {
      {"{}", ""},
      {R"({"summary":null,"degraded":true,"other":[1,{"x":2}]})", ""},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"{} x", "trailing characters at line 1 column 4"},
      {R"({"degraded":"yes"})", R"(invalid type: string "yes", expected a boolean at line 1 column 17)"},
      {R"({"degraded":null})", "invalid type: null, expected a boolean at line 1 column 16"},
      {R"({"error":5})", "invalid type: integer `5`, expected a string at line 1 column 10"},
      {R"({"error":"a","error":"b"})", "duplicate field `error` at line 1 column 20"},
      {R"({"summary":"text"})", R"(invalid type: string "text", expected struct SummaryRepr at line 1 column 17)"},
      {R"({"summary":{"title":"a","title":"b"}})", "duplicate field `title` at line 1 column 31"},
      {R"({"summary":{"title":[1,}})", "expected value at line 1 column 24"},
  };
  for (const auto& c : cases) {
    const auto decoded = decode_sidecar_response(c.text);
    if (c.error.empty()) {
      // The streamed text is evaluated only when the check fails, so error() is not called on a
      // decoded reply.
      EXPECT_TRUE(decoded.has_value()) << c.text << ": " << decoded.error().to_string();
    } else {
      ASSERT_FALSE(decoded.has_value()) << c.text;
      EXPECT_EQ(decoded.error().to_string(), c.error) << c.text;
    }
  }
  const auto empty = *decode_sidecar_response("{}");
  EXPECT_FALSE(empty.summary);
  EXPECT_FALSE(empty.degraded);
  EXPECT_FALSE(empty.error);
}

TEST(DecodeSidecarResponse, LenientInsideTheSummary) {
  const auto response = decode_sidecar_response(R"({"summary":{
      "title": 5, "summary": "text", "meeting_type": "standup",
      "action_items": ["plain", 7, {"text":"x","text":"y"}, {"text":"rec","owner":"Bo","done":true,"status":null}],
      "decisions": [null, "agreed thing", {"text":"d","status":"  REVERSED ","owner":"Cy"}, {"status":"maybe"}],
      "topics": ["a", 3, "b"]}, "error": null})");
  ASSERT_TRUE(response) << response.error().to_string();
  const auto& s = *response->summary;
  // The number 5 gives an empty title here, whereas a number for the outer error member fails the
  // reply.
  EXPECT_EQ(s.title, "");
  EXPECT_EQ(s.summary, "text");
  EXPECT_EQ(s.meeting_type, "standup");
  // Unusable action items are replaced by default ones, not dropped, so four elements in give four
  // out.
  ASSERT_EQ(s.action_items.size(), 4u);
  EXPECT_EQ(s.action_items[0].text, "plain");
  EXPECT_EQ(s.action_items[1], GeneratedActionItem{});  // no usable form
  EXPECT_EQ(s.action_items[2], GeneratedActionItem{});  // a repeated member spoils only its element
  EXPECT_EQ(s.action_items[3].owner, "Bo");
  // The null status counts as absent, which leaves the done flag to decide.
  EXPECT_EQ(s.action_items[3].status, GeneratedActionStatus::completed);
  ASSERT_EQ(s.decisions.size(), 4u);
  // A null element becomes a decision without text, and decided is the status when none is given.
  EXPECT_EQ(s.decisions[0], (GeneratedDecision{"", std::nullopt, DecisionStatus::decided}));
  EXPECT_EQ(s.decisions[1], (GeneratedDecision{"agreed thing", std::nullopt, DecisionStatus::decided}));
  EXPECT_EQ(s.decisions[2], (GeneratedDecision{"d", "Cy", DecisionStatus::reversed}));
  // "maybe" is not a known status word, so the default applies again.
  EXPECT_EQ(s.decisions[3].status, DecisionStatus::decided);
  // Topics differ from the other lists: the element that is no string is dropped.
  EXPECT_EQ(s.topics, (std::vector<std::string>{"a", "b"}));
}

TEST(DecodeSidecarResponse, ListsGivenInOtherShapes) {
  // A lone string becomes a list of one for topics only; for action items and decisions it gives
  // an empty list, as an object or a number does.
  const auto single = *decode_sidecar_response(R"({"summary":{"action_items":"do it","topics":"one topic"}})");
  EXPECT_TRUE(single.summary->action_items.empty());
  EXPECT_EQ(single.summary->topics, std::vector<std::string>{"one topic"});
  const auto object = *decode_sidecar_response(R"({"summary":{"action_items":{"text":"x"},"decisions":"d","topics":7}})");
  EXPECT_TRUE(object.summary->action_items.empty());
  EXPECT_TRUE(object.summary->decisions.empty());
  EXPECT_TRUE(object.summary->topics.empty());
}

TEST(DecodeGenerateResponse, TextAndErrorAreOptionalStrings) {
  EXPECT_FALSE(decode_generate_response("{}")->text);
  EXPECT_EQ(decode_generate_response(R"({"text":"hi","extra":1})")->text, "hi");
  EXPECT_EQ(decode_generate_response(R"({"error":"boom"})")->error, "boom");
  // A generate reply has no lenient part: a wrong type or a repeated member fails it.
  EXPECT_EQ(decode_generate_response(R"({"text":1})").error().to_string(),
            "invalid type: integer `1`, expected a string at line 1 column 9");
  EXPECT_FALSE(decode_generate_response(R"({"text":"a","text":"b"})"));
}

}  // namespace
}  // namespace kelvanto::summarize
