// The loopback bridge under hostile and oversized requests: event streams and idle half-requests
// cannot starve commands, refused bodies are never read, foreign Host and Origin headers are
// refused, and recordings are served only from the vault.

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <mutex>
#include <random>

#include "program_harness.hpp"

namespace kelvanto::app {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::EventStream;
using testing::Program;
using testing::ProgramEnvironment;
using testing::TempDir;

// Peak resident memory of a running process, in bytes.
std::size_t peak_resident_bytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6)) * 1024;
  }
  ADD_FAILURE() << "no VmHWM for " << pid;
  return 0;
}

// A bare TCP connection, for requests no well-behaved client sends.
class RawConnection {
 public:
  explicit RawConnection(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  }
  ~RawConnection() { ::close(fd_); }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool send(std::string_view bytes) {
    while (connected_ && !bytes.empty()) {
      const auto sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (sent < 0 && errno == EINTR) continue;
      if (sent <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return connected_;
  }

  // Whether the other side has written or closed, waiting at most `timeout`.
  bool readable(std::chrono::milliseconds timeout) {
    pollfd ready{fd_, POLLIN, 0};
    return ::poll(&ready, 1, static_cast<int>(timeout.count())) > 0;
  }

  // What arrives until the other side closes; nullopt if it stays open for 20 s.
  std::optional<std::string> read_to_close() {
    std::string text;
    for (;;) {
      if (!readable(20s)) return std::nullopt;
      char buffer[4096];
      const auto got = ::recv(fd_, buffer, sizeof buffer, 0);
      if (got <= 0) return text;
      text.append(buffer, static_cast<std::size_t>(got));
    }
  }

  // The status code of the answer's first line, or 0.
  int status() {
    std::string head;
    while (head.find("\r\n") == std::string::npos && readable(20s)) {
      char c = 0;
      if (::recv(fd_, &c, 1, 0) != 1) break;
      head += c;
    }
    return head.starts_with("HTTP/1.1 ") && head.size() >= 12 ? std::stoi(head.substr(9, 3)) : 0;
  }

 private:
  int fd_;
  bool connected_ = false;
};

class BridgeLimitsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    program = std::make_unique<Program>(ProgramEnvironment{{{"XDG_DATA_HOME", (dir.path() / "data").string()},
                                                            {"KELVANTO_VAULT", vault().string()},
                                                            {"HOME", (dir.path() / "home").string()}},
                                                           std::nullopt});
    ASSERT_TRUE(program->wait_for_bridge()) << program->error_output();
  }
  void TearDown() override {
    EXPECT_EQ(program->invoke("quit_app"), json({{"ok", nullptr}}));
    EXPECT_EQ(program->wait_for_exit(), 0) << program->error_output();
  }

  std::filesystem::path vault() const { return dir.path() / "vault"; }
  std::string bridge_host() const { return fmt::format("127.0.0.1:{}", program->port()); }
  bool command_answers() const { return program->invoke("enrollment_phrase").contains("ok"); }

  TempDir dir;
  std::unique_ptr<Program> program;
};

TEST_F(BridgeLimitsTest, EventStreamsUpToTheirCapLeaveCommandsAThread) {
  std::vector<std::unique_ptr<EventStream>> streams;
  for (int i = 0; i < 64; ++i) streams.push_back(std::make_unique<EventStream>(*program));
  for (auto& stream : streams) ASSERT_TRUE(stream->wait_connected());
  EXPECT_TRUE(command_answers());

  const auto over = program->client().Get(("/events?token=" + program->token()).c_str());
  ASSERT_TRUE(over);
  EXPECT_EQ(over->status, 503);
  EXPECT_EQ(over->body, "too many event streams");
  streams.pop_back();
  EXPECT_TRUE(command_answers());
}

TEST_F(BridgeLimitsTest, IdleHalfRequestsDoNotHoldCommandsAndAreDropped) {
  std::vector<std::unique_ptr<RawConnection>> idle;
  for (int i = 0; i < 64; ++i) {
    idle.push_back(std::make_unique<RawConnection>(program->port()));
    ASSERT_TRUE(idle.back()->send("POST /invoke/enrollment_phrase HTTP/1.1\r\n"));
  }
  EXPECT_TRUE(command_answers());
  // The command did not wait for them: the last one is still held when it has been answered...
  EXPECT_FALSE(idle.back()->readable(0ms));
  // ...and once the read time-out passes, the bridge ends every one of them.
  for (auto& connection : idle) EXPECT_TRUE(connection->read_to_close());
}

// Eight bodies at the 16 MiB cap, each briefly held twice while its buffer doubles, come near 200 MB
// with the library's own buffers; eight read whole would be 800 MB. AddressSanitizer's quarantine
// keeps freed buffers for a while; a body read whole still goes far past either bound.
#if defined(__SANITIZE_ADDRESS__)
constexpr std::size_t kBodyGrowthBound = 500'000'000;
#else
constexpr std::size_t kBodyGrowthBound = 350'000'000;
#endif

TEST_F(BridgeLimitsTest, RefusedBodiesAreNeverRead) {
  const std::size_t before = peak_resident_bytes(program->pid());
  const std::string megabyte(1 << 20, '[');
  const auto post = [&](std::string_view authorization) {
    return fmt::format(
        "POST /invoke/enrollment_phrase HTTP/1.1\r\nHost: {}\r\n{}Content-Type: application/json\r\n"
        "Content-Length: 100000000\r\n\r\n",
        bridge_host(), authorization);
  };
  std::vector<int> statuses(17);
  std::vector<std::thread> senders;
  for (std::size_t i = 0; i < statuses.size(); ++i) {
    senders.emplace_back([&, i] {
      RawConnection connection(program->port());
      // The last one holds the token and is refused for its length alone.
      const bool authorised = i + 1 == statuses.size();
      connection.send(post(authorised ? "Authorization: Bearer " + program->token() + "\r\n" : ""));
      statuses[i] = connection.status();
      for (int sent = 0; sent < 100 && connection.send(megabyte); ++sent) {
      }
    });
  }
  for (auto& sender : senders) sender.join();
  for (std::size_t i = 0; i + 1 < statuses.size(); ++i) EXPECT_EQ(statuses[i], 401);
  EXPECT_EQ(statuses.back(), 413);
  EXPECT_LT(peak_resident_bytes(program->pid()), before + kBodyGrowthBound);
  EXPECT_TRUE(command_answers());
}

TEST_F(BridgeLimitsTest, TricklingClientsWithoutTheTokenCannotHoldTheBridge) {
  // Each sends a header line now and then, never the end of its request, and never a token.
  std::vector<std::unique_ptr<RawConnection>> slow;
  for (int i = 0; i < 260; ++i) {
    slow.push_back(std::make_unique<RawConnection>(program->port()));
    slow.back()->send("POST /invoke/enrollment_phrase HTTP/1.1\r\n");
  }
  std::atomic<bool> done{false};
  std::thread trickle([&] {
    for (int line = 0; !done; ++line) {
      for (auto& connection : slow) connection->send(fmt::format("X-Line-{}: 1\r\n", line));
      std::this_thread::sleep_for(500ms);
    }
  });
  EXPECT_TRUE(command_answers());
  EXPECT_TRUE(program->invoke("get_settings").contains("ok"));
  // The whole request has a deadline, so every one of them ends however lively it looks.
  for (auto& connection : slow) EXPECT_TRUE(connection->read_to_close());
  done = true;
  trickle.join();
  EXPECT_TRUE(command_answers());
}

// 64 heads read whole at 10 MB each would take well over a gigabyte; cut at their caps they cost
// next to nothing beside the threads that read them.
#if defined(__SANITIZE_ADDRESS__)
constexpr std::size_t kHeadGrowthBound = 300'000'000;
#else
constexpr std::size_t kHeadGrowthBound = 150'000'000;
#endif

TEST_F(BridgeLimitsTest, OutsizedHeadsAreCutAtTheirCapBeforeTheTokenIsLookedAt) {
  const std::size_t before = peak_resident_bytes(program->pid());
  std::string many_lines;
  while (many_lines.size() < (10 << 20)) many_lines += "X-Filler: " + std::string(1000, 'a') + "\r\n";
  const std::vector<std::pair<std::string, std::string>> heads{
      {"one 10 MB header line", "GET / HTTP/1.1\r\nX-Big: " + std::string(10 << 20, 'a')},
      {"10 MB of short header lines", "GET / HTTP/1.1\r\n" + many_lines},
      {"a 10 MB request line", "GET /" + std::string(10 << 20, 'a')},
  };
  for (const auto& [name, head] : heads) {
    std::vector<std::optional<std::string>> answers(64);
    std::vector<std::thread> senders;
    for (auto& answer : answers) {
      senders.emplace_back([&, bytes = std::string_view(head)] {
        RawConnection connection(program->port());
        connection.send(bytes);
        answer = connection.read_to_close();
      });
    }
    for (auto& sender : senders) sender.join();
    for (const auto& answer : answers) EXPECT_EQ(answer, std::string()) << name;
    EXPECT_TRUE(command_answers()) << name;
  }
  EXPECT_LT(peak_resident_bytes(program->pid()), before + kHeadGrowthBound);
  // A head of ordinary size with a long cookie of a neighbour's site on the same address still passes.
  auto http = program->client();
  const auto response = http.Post(
      "/invoke/enrollment_phrase",
      {{"Authorization", "Bearer " + program->token()}, {"Cookie", "other=" + std::string(8000, 'c')}}, "{}",
      "application/json");
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 200);
}

// Under the sanitizers on two processors a command alone may take a good part of a second.
#if defined(__SANITIZE_ADDRESS__)
constexpr auto kCommandBesideSlowBodies = 3s;
#else
constexpr auto kCommandBesideSlowBodies = 1s;
#endif

TEST_F(BridgeLimitsTest, SlowBodiesWithTheTokenCannotHoldTheBridge) {
  // Each shows the token, announces a body and drips it a byte a second: more of them than the
  // bridge has connection threads.
  std::vector<std::unique_ptr<RawConnection>> slow;
  for (int i = 0; i < 300; ++i) {
    slow.push_back(std::make_unique<RawConnection>(program->port()));
    slow.back()->send(
        fmt::format("POST /invoke/enrollment_phrase HTTP/1.1\r\nHost: {}\r\nAuthorization: Bearer {}\r\n"
                    "Content-Type: application/json\r\nContent-Length: 1000\r\n\r\n{{",
                    bridge_host(), program->token()));
  }
  std::atomic<bool> done{false};
  std::thread drip([&] {
    while (!done) {
      for (auto& connection : slow) connection->send(" ");
      for (int i = 0; i < 10 && !done; ++i) std::this_thread::sleep_for(100ms);
    }
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(command_answers());
  EXPECT_LT(std::chrono::steady_clock::now() - start, kCommandBesideSlowBodies);
  EXPECT_TRUE(program->invoke("get_settings").contains("ok"));
  // Every one of them ends, dropped to make room or at the request's deadline, and none ran its command.
  for (auto& connection : slow) {
    const auto answer = connection->read_to_close();
    ASSERT_TRUE(answer);
    EXPECT_FALSE(answer->contains("\"ok\"")) << *answer;
  }
  done = true;
  drip.join();
}

TEST_F(BridgeLimitsTest, AChunkedBodyIsCappedLikeAnAnnouncedOne) {
  const std::size_t before = peak_resident_bytes(program->pid());
  const std::string chunk = fmt::format("{:x}\r\n{}\r\n", 1 << 20, std::string(1 << 20, '['));
  std::vector<int> statuses(8);
  std::vector<std::thread> senders;
  for (std::size_t i = 0; i < statuses.size(); ++i) {
    senders.emplace_back([&, i] {
      RawConnection connection(program->port());
      connection.send(
          fmt::format("POST /invoke/enrollment_phrase HTTP/1.1\r\nHost: {}\r\nAuthorization: Bearer {}\r\n"
                      "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n",
                      bridge_host(), program->token()));
      for (int sent = 0; sent < 100 && connection.send(chunk); ++sent) {
      }
      statuses[i] = connection.status();
    });
  }
  for (auto& sender : senders) sender.join();
  for (const int status : statuses) EXPECT_EQ(status, 413);
  EXPECT_LT(peak_resident_bytes(program->pid()), before + kBodyGrowthBound);
  EXPECT_TRUE(command_answers());
}

TEST_F(BridgeLimitsTest, AnOutsizedSearchIsRefusedAndTheListingAnswers) {
  std::string words;
  for (int i = 0; i < 300'000; ++i) words += "budget ";
  const auto refused = program->invoke("search_notes", json{{"query", words}}.dump());
  ASSERT_TRUE(refused.contains("error")) << refused.dump().substr(0, 200);
  EXPECT_EQ(refused["error"], "search query too long: 2100000 bytes, at most 4096 are searched");
  std::string many;
  for (int i = 0; i < 65; ++i) many += fmt::format("w{} ", i);
  EXPECT_EQ(program->invoke("search_notes", json{{"query", many}}.dump())["error"],
            "search query too long: 65 words, at most 64 are searched");
  EXPECT_EQ(program->invoke("list_notes")["ok"], json::array());
}

TEST_F(BridgeLimitsTest, OnlyTheBridgesOwnHostAndOriginAreServed) {
  const auto other_port = fmt::format("127.0.0.1:{}", program->port() == 1 ? 2 : program->port() - 1);
  const std::vector<std::pair<httplib::Headers, int>> cases{
      {{{"Host", "evil.example.com"}}, 403},
      {{{"Host", fmt::format("evil.example.com:{}", program->port())}}, 403},
      {{{"Host", other_port}}, 403},
      {{{"Host", fmt::format("127.0.0.2:{}", program->port())}}, 403},
      {{{"Host", fmt::format("LocalHost:{}", program->port())}}, 200},
      {{{"Origin", "http://evil.example.com"}}, 403},
      {{{"Origin", "null"}}, 403},
      {{{"Origin", fmt::format("https://{}", bridge_host())}}, 403},
      {{{"Origin", fmt::format("http://{}", bridge_host())}}, 200},
      {{}, 200},
  };
  auto http = program->client();
  for (auto [headers, status] : cases) {
    headers.emplace("Authorization", "Bearer " + program->token());
    const auto response = http.Post("/invoke/enrollment_phrase", headers, "{}", "application/json");
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, status) << headers.begin()->first << ": " << headers.begin()->second;
  }
}

std::string asset_path(const std::filesystem::path& file) {
  std::string out = "/asset/";
  for (const unsigned char c : file.string()) {
    out += std::isalnum(c) || c == '.' || c == '-' ? std::string(1, static_cast<char>(c))
                                                   : fmt::format("%{:02X}", static_cast<unsigned>(c));
  }
  return out;
}

TEST_F(BridgeLimitsTest, RecordingsAreServedOnlyFromTheVault) {
  const auto inside = vault() / "meetings" / "2026" / "a b.flac";
  const auto outside = dir.path() / "elsewhere" / "other.flac";
  const std::string flac = "fLaC" + std::string(100, 'x');
  testing::write_file(inside, flac);
  testing::write_file(outside, flac);
  std::filesystem::create_symlink(outside, vault() / "meetings" / "link.flac");
  std::filesystem::create_symlink(dir.path() / "elsewhere", vault() / "meetings" / "linked-folder");

  auto http = program->client();
  const httplib::Headers auth{{"Authorization", "Bearer " + program->token()}, {"Range", "bytes=4-9"}};
  const auto part = http.Get(asset_path(inside).c_str(), auth);
  ASSERT_TRUE(part);
  EXPECT_EQ(part->status, 206);
  EXPECT_EQ(part->body, flac.substr(4, 6));

  for (const auto& [file, status] : std::vector<std::pair<std::filesystem::path, int>>{
           {outside, 403},
           {vault() / "meetings" / "link.flac", 403},
           {vault() / "meetings" / "linked-folder" / "other.flac", 403},
           {vault() / "meetings" / ".." / ".." / "elsewhere" / "other.flac", 403},
           {vault() / "meetings" / "missing.flac", 404},
       }) {
    const auto refused = http.Get(asset_path(file).c_str(), auth);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, status) << file;
  }
}

// Notes of a few hundred words each, all of them from eight, so that every word of a long search
// is found many times in every note.
constexpr int kSearchVaultNotes = 250;
const char* const kSearchVaultWords[] = {"budget", "roadmap",  "hiring", "launch",
                                         "review", "customer", "design", "metrics"};

void write_search_vault(const fs::path& root) {
  std::mt19937 random(56);
  for (int i = 0; i < kSearchVaultNotes; ++i) {
    std::string body;
    for (int w = 0; w < 8000; ++w)
      body += std::string(kSearchVaultWords[random() % std::size(kSearchVaultWords)]) + " ";
    testing::write_file(root / "meetings" / fmt::format("{:02d}", i / 200) / fmt::format("note-{}.md", i),
                        fmt::format("---\nid: 01JNMQ5X2V8K4N6P7Q8R{:06d}\ntitle: Meeting {}\nstarted_at: "
                                    "2025-01-01T00:00:00Z\n---\n\n## Summary\n\n{}\n",
                                    i, i, body));
  }
}

double millis_since_search_start(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

TEST(SearchBesideList, AListingIsNotHeldBehindA64WordSearch) {
  TempDir dir;
  write_search_vault(dir.path() / "vault");
  Program program(ProgramEnvironment{{{"XDG_DATA_HOME", (dir.path() / "data").string()},
                                      {"KELVANTO_VAULT", (dir.path() / "vault").string()},
                                      {"HOME", (dir.path() / "home").string()}},
                                     std::nullopt});
  ASSERT_TRUE(program.wait_for_bridge()) << program.error_output();
  // The listing waits for the start-up scan.
  ASSERT_EQ(program.invoke("list_notes")["ok"].size(), static_cast<std::size_t>(kSearchVaultNotes));

  std::string query;
  for (int i = 0; i < 64; ++i)
    query += std::string(kSearchVaultWords[i % std::size(kSearchVaultWords)]) + " ";
  const std::string search_args = nlohmann::json{{"query", query}}.dump();
  std::mutex mutex;
  std::vector<double> searches;
  std::atomic<bool> done{false};
  std::vector<std::thread> searchers;
  for (int t = 0; t < 2; ++t) {
    searchers.emplace_back([&] {
      while (!done) {
        const auto start = std::chrono::steady_clock::now();
        const auto found = program.invoke("search_notes", search_args);
        const double took = millis_since_search_start(start);
        EXPECT_FALSE(found["ok"].empty()) << found.dump().substr(0, 200);
        std::lock_guard lock(mutex);
        searches.push_back(took);
      }
    });
  }
  const auto searched = [&] {
    std::lock_guard lock(mutex);
    return searches.size();
  };
  while (searched() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::vector<double> lists;
  for (int i = 0; i < 5; ++i) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(program.invoke("list_notes")["ok"].size(), static_cast<std::size_t>(kSearchVaultNotes));
    lists.push_back(millis_since_search_start(start));
  }
  done = true;
  for (auto& searcher : searchers) searcher.join();
  // Held behind the searches, a listing waits for one of them or more.
  EXPECT_LT(*std::ranges::max_element(lists), *std::ranges::min_element(searches) / 2);
  EXPECT_EQ(program.invoke("quit_app"), nlohmann::json({{"ok", nullptr}}));
  EXPECT_EQ(program.wait_for_exit(), 0) << program.error_output();
}

}  // namespace
}  // namespace kelvanto::app
