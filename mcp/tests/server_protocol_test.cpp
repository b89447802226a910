// The JSON-RPC channel of the real server, driven over pipes.

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "kelvanto/mcp/serve_loop.hpp"
#include "server_process.hpp"
#include "test_support.hpp"

namespace kelvanto::mcp::testing {
namespace {

// Gives each test its own copy of the fixture vault, so files the server writes there do not reach
// the shared fixture or another test.
class ServerProtocol : public ::testing::Test {
 protected:
  void SetUp() override { vault_ = copy_fixture_vault("basic-vault", temp_.path()); }
  std::vector<std::string> args() const { return {"--vault", vault_.string()}; }

  TempDir temp_;
  std::filesystem::path vault_;
};

// One request line and the exact reply text expected for it.
struct Exchange {
  std::string request;
  std::string reply;  // empty: no reply at all
};

TEST_F(ServerProtocol, AnswersEachLineExactly) {
  // Replies are compared as text, not as parsed JSON, so key order and number spelling count: 1.50
  // must not come back as 1.5. When a key occurs twice the last one wins, and an "id" inside
  // "params" is not the request's id. A notification stays silent only if "id" is absent; with
  // "id":null it is answered as an unknown method.
  const std::vector<Exchange> exchanges = {
      {R"({"jsonrpc":"2.0","id":7,"method":"ping"})", R"({"id":7,"jsonrpc":"2.0","result":{}})"},
      {R"({"jsonrpc":"2.0","id":"a","method":"ping"})", R"({"id":"a","jsonrpc":"2.0","result":{}})"},
      {R"({"jsonrpc":"2.0","method":"ping"})", R"({"id":null,"jsonrpc":"2.0","result":{}})"},
      // Numbers come back digit for digit, beyond what a double holds too.
      {R"({"id":123456789012345678901234567890,"method":"ping"})",
       R"({"id":123456789012345678901234567890,"jsonrpc":"2.0","result":{}})"},
      {R"({"id":1.50,"method":"ping"})", R"({"id":1.50,"jsonrpc":"2.0","result":{}})"},
      {R"({"id":-2E+3,"id":-18446744073709551615,"method":"ping"})",
       R"({"id":-18446744073709551615,"jsonrpc":"2.0","result":{}})"},
      {R"({"params":{"id":1.0},"id":0.1e1,"method":"ping"})", R"({"id":0.1e1,"jsonrpc":"2.0","result":{}})"},
      {R"({"id":18446744073709551615,"method":"ping"})",
       R"({"id":18446744073709551615,"jsonrpc":"2.0","result":{}})"},
      // Ids JSON-RPC does not allow, even on a notification.
      {R"({"id":{"b":1,"a":[2.5,-3]},"method":"ping"})",
       R"({"error":{"code":-32600,"message":"invalid request: \"id\" must be a string, a number or null"},"id":null,"jsonrpc":"2.0"})"},
      {R"({"id":[7],"method":"ping"})",
       R"({"error":{"code":-32600,"message":"invalid request: \"id\" must be a string, a number or null"},"id":null,"jsonrpc":"2.0"})"},
      {R"({"id":true,"method":"notifications/initialized"})",
       R"({"error":{"code":-32600,"message":"invalid request: \"id\" must be a string, a number or null"},"id":null,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", ""},
      {R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"x":1}})", ""},
      {R"({"jsonrpc":"2.0","id":null,"method":"notifications/initialized"})",
       R"({"error":{"code":-32601,"message":"unknown method \"notifications/initialized\""},"id":null,"jsonrpc":"2.0"})"},
      {"{}", R"({"error":{"code":-32602,"message":"missing \"method\""},"id":null,"jsonrpc":"2.0"})"},
      {R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])",
       R"({"error":{"code":-32602,"message":"missing \"method\""},"id":null,"jsonrpc":"2.0"})"},
      {R"({"id":3,"method":5})",
       R"({"error":{"code":-32602,"message":"missing \"method\""},"id":3,"jsonrpc":"2.0"})"},
      {R"({"id":4,"method":"Ping"})",
       R"({"error":{"code":-32601,"message":"unknown method \"Ping\""},"id":4,"jsonrpc":"2.0"})"},
      {R"({"id":5,"method":"resources/list"})",
       R"({"error":{"code":-32601,"message":"unknown method \"resources/list\""},"id":5,"jsonrpc":"2.0"})"},
      {"   ", ""},
      {"\t\xE3\x80\x80", ""},  // tab and an ideographic space: white space only
      {"  {\"id\":8,\"method\":\"ping\"}  ", R"({"id":8,"jsonrpc":"2.0","result":{}})"},
      {R"({"id":9,"method":"initialize","params":{"protocolVersion":"2099-01-01","clientInfo":{"name":"tester"}}})",
       R"({"id":9,"jsonrpc":"2.0","result":{"capabilities":{"tools":{}},"protocolVersion":"2024-11-05","serverInfo":{"name":"kelvanto","version":"0.0.0"}}})"},
      {R"({"id":10,"method":"ping","params":"ignored"})", R"({"id":10,"jsonrpc":"2.0","result":{}})"},
      {R"({"id":"\u0000x","method":"ping"})", R"({"id":"\u0000x","jsonrpc":"2.0","result":{}})"},
  };
  std::string input;
  std::vector<std::string> expected;
  for (const auto& exchange : exchanges) {
    input += exchange.request + "\n";
    // Silent lines add nothing to the list, so an unwanted reply to one of them makes the
    // comparison below fail.
    if (!exchange.reply.empty()) expected.push_back(exchange.reply);
  }
  // All lines go through one server process, so this also shows that an error reply does not stop
  // the lines after it from being served.
  RunResult result = run_server(args(), input);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(split_lines(result.out), expected);
  EXPECT_EQ(result.err, "");  // only error-level lines without KELVANTO_LOG, and there are none
}

TEST_F(ServerProtocol, MalformedLinesGetParseErrorsAndServingGoesOn) {
  // The two strings sit on either side of the nesting limit: 128 open brackets still parse, 129 do
  // not.
  const std::string deep_ok = std::string(128, '[') + std::string(128, ']');
  const std::string too_deep = std::string(129, '[') + std::string(129, ']');
  // No entry contains a line feed, so each makes exactly one request line and one reply.
  // `too_deep` must stay last, because its message is looked up at `malformed.size() - 1`.
  const std::vector<std::string> malformed = {
      "not json",
      R"({"id":1,"method":"pi)",                                  // breaks off inside a string
      R"({"id":1,"method":"ping"} {"id":2})",                     // two values
      "{\"id\":1,\"method\":\"pi\x01ng\"}",                       // raw control character
      std::string("{\"id\":1,\"method\":\"pi") + '\0' + "ng\"}",  // raw NUL
      R"({"id":1,"method":"\ud800"})",                            // lone surrogate escape
      R"({"id":1e400,"method":"ping"})",                          // beyond a double
      too_deep,
  };
  std::string input;
  for (const auto& line : malformed) input += line + "\n";
  // This one parses, so it gets past the JSON check and fails later for lack of a method, with
  // -32602 instead of -32700.
  input += deep_ok + "\n";
  // The carriage return before the line feed must not spoil the request.
  input += R"({"id":2,"method":"ping"})"
           "\r\n";
  RunResult result = run_server(args(), input);
  EXPECT_EQ(result.status, 0);
  auto lines = split_lines(result.out);
  // Eight malformed lines plus the two after them give ten replies. The test stops here on another
  // count, since the indexing below depends on it.
  ASSERT_EQ(lines.size(), malformed.size() + 2);
  for (std::size_t i = 0; i < malformed.size(); ++i) {
    auto reply = nlohmann::json::parse(lines[i]);
    EXPECT_EQ(reply["error"]["code"], -32700) << lines[i];
    // Even lines that start with a readable "id":1 are answered with null, because no id is taken
    // from text that fails to parse.
    EXPECT_TRUE(reply["id"].is_null());
    EXPECT_TRUE(reply["error"]["message"].get<std::string>().starts_with("invalid JSON: ")) << lines[i];
    EXPECT_FALSE(reply.contains("result"));
  }
  EXPECT_NE(lines[malformed.size() - 1].find("nesting deeper than 128 levels"), std::string::npos);
  EXPECT_EQ(lines[malformed.size()],
            R"({"error":{"code":-32602,"message":"missing \"method\""},"id":null,"jsonrpc":"2.0"})");
  EXPECT_EQ(lines.back(), R"({"id":2,"jsonrpc":"2.0","result":{}})");
}

TEST_F(ServerProtocol, ALineUpToTheLimitIsReadWholeAndAnswered) {
  const std::string head = R"({"id":1,"method":"ping","params":{"pad":")";
  const std::string tail = "\"}}\r";
  // Fills the line to exactly `kMaxLineBytes`, carriage return included and line feed not. `head`
  // has 41 bytes and `tail` 4, so with the 16777216 bytes named in the expected message the
  // padding is 16777171 bytes long.
  const std::string padding(kMaxLineBytes - head.size() - tail.size(), 'x');
  // The second line is the first with one more "x", a single byte over the limit. The ping after
  // it shows that reading resumes at the next line. Together this is far above the 32768 bytes up
  // to which `run_server` writes without a thread.
  const std::string input = head + padding + tail + "\n" + head + padding + "x" + tail + "\n" +
                            R"({"id":2,"method":"ping"})" + "\n";
  RunResult result = run_server(args(), input);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(
      split_lines(result.out),
      (std::vector<std::string>{
          R"({"id":1,"jsonrpc":"2.0","result":{}})",
          R"({"error":{"code":-32700,"message":"invalid JSON: line longer than 16777216 bytes"},"id":null,"jsonrpc":"2.0"})",
          R"({"id":2,"jsonrpc":"2.0","result":{}})"}));
}

// Peak resident memory of a running process, in bytes.
std::size_t peak_resident_bytes(pid_t pid) {
  // VmHWM is the high-water mark of resident memory, so a brief peak stays visible after the
  // memory has been released.
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    // The label takes six characters. stoull skips the blanks after it and stops at the unit,
    // which the kernel gives as kB: "5120 kB" becomes 5242880 bytes.
    if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6)) * 1024;
  }
  ADD_FAILURE() << "no VmHWM for " << pid;
  return 0;
}

TEST_F(ServerProtocol, AnOversizedLineIsDiscardedAsItArrivesAndServingGoesOn) {
  // The test drives the process by hand because it needs the pid while the server is running.
  ServerProcess server(args());
  // Waiting for this reply makes sure start-up is over, so its memory is part of `idle` and not of
  // the growth measured later.
  ASSERT_EQ(server.request(R"({"id":0,"method":"ping"})"), R"({"id":0,"jsonrpc":"2.0","result":{}})");
  const std::size_t idle = peak_resident_bytes(server.pid());
  // 100 MB of an array of numbers, never closed by a line feed until the end.
  const std::string piece = "[" + [] {
    // A piece is the bracket plus 100000 times two characters, 200001 bytes in all.
    std::string numbers;
    for (int i = 0; i < 100000; ++i) numbers += "1,";
    return numbers;
  }();
  // The loop sends 500 pieces, 100000500 bytes. Nothing needs to be read meanwhile, as the reply
  // is expected only once the line has ended.
  for (std::size_t sent = 0; sent < 100'000'000; sent += piece.size()) server.send(piece);
  // The empty request sends a lone line feed, which ends the long line. The whole line gets a
  // single error reply.
  EXPECT_EQ(
      server.request(""),
      R"({"error":{"code":-32700,"message":"invalid JSON: line longer than 16777216 bytes"},"id":null,"jsonrpc":"2.0"})");
  EXPECT_EQ(server.request(R"({"id":1,"method":"ping"})"), R"({"id":1,"jsonrpc":"2.0","result":{}})");
  // A server that kept the line until its end would have to hold more than 100 MB on top of `idle`
  // and would miss this bound.
  EXPECT_LT(peak_resident_bytes(server.pid()), idle + 100'000'000);
  EXPECT_EQ(server.finish().status, 0);
}

TEST_F(ServerProtocol, LastLineWithoutLineFeedIsStillALine) {
  RunResult result = run_server(args(), R"({"id":1,"method":"ping"})");
  EXPECT_EQ(result.status, 0);
  // The reply ends with a line feed even though the request had none.
  EXPECT_EQ(result.out, "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{}}\n");
}

TEST_F(ServerProtocol, InvalidUtf8EndsTheLoopWithExitZero) {
  // 0xC3 opens a two-byte UTF-8 sequence, but 0x28 is no continuation byte. Unlike malformed JSON,
  // this ends serving: request 1 is answered, while 2 and 3 get no reply.
  std::string input = std::string(R"({"id":1,"method":"ping"})") + "\n" +
                      "{\"id\":2,\"method\":\"\xC3\x28\"}\n" + R"({"id":3,"method":"ping"})" + "\n";
  RunResult result = run_server(args(), input, {{"KELVANTO_LOG", "error"}});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{}}\n");
  EXPECT_NE(result.err.find("stdin read error: stream did not contain valid UTF-8"), std::string::npos);
}

TEST_F(ServerProtocol, ClosedOutputEndsTheLoopWithExitZero) {
  ServerProcess server(args(), {{"KELVANTO_LOG", "error"}});
  server.send(R"({"id":1,"method":"ping"})"
              "\n");
  // Taking the first reply before the pipe is closed leaves the second one as the write that
  // fails.
  ASSERT_TRUE(server.read_line());
  server.close_output_for_test();
  server.send(R"({"id":2,"method":"ping"})"
              "\n");
  RunResult result = server.finish();
  // Exit status 0 also rules out death by SIGPIPE, which `finish` would report as 128 + 13 = 141.
  EXPECT_EQ(result.status, 0);
  EXPECT_NE(result.err.find("stdout write error: "), std::string::npos);
}

TEST_F(ServerProtocol, EmptyInputExitsZeroWithNothingWritten) {
  // Standard input is closed without a byte written, so the server meets end of file on its first
  // read.
  RunResult result = run_server(args(), "");
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "");
}

}  // namespace
}  // namespace kelvanto::mcp::testing
