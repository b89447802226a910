/*
 * Runs real HTTPS downloads against a loopback server and checks what is returned, reported and
 * left on disk. Data goes first to a .partial file, and the final name appears only once the
 * digest matches and the flush succeeds. The fixture's fetch passes in the cancel flag and records
 * progress, so tests steer a transfer through cancel and on_progress and then inspect counts and
 * totals. The server's request log keeps growing from test to test. The closing tests cover
 * replacing sources from a JSON table and claiming a path, without any transfer.
 */
#include "kelvanto/platform/model_download.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/mount.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "https_model_server.hpp"
#include "kelvanto/base/sha256.hpp"
#include "kelvanto/platform/file_sync.hpp"

namespace kelvanto::platform {
namespace {

using Kind = DownloadFailure::Kind;

std::string read(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

class ModelDownloadTest : public ::testing::Test {
 protected:
  // The server and the body are created once for the suite, whereas cancel, counts and totals
  // start fresh in each test because gtest builds a new fixture object.
  static void SetUpTestSuite() {
    server = new testing::HttpsModelServer;
    body = new std::string(300'000, '\0');
    // The pattern repeats every 251 bytes, which does not divide 65536, so two swapped chunks of
    // that size would show up in the digest.
    for (std::size_t i = 0; i < body->size(); ++i) (*body)[i] = static_cast<char>(i * 7 % 251);
    server->serve("m.bin", *body);
  }
  static void TearDownTestSuite() {
    delete server;
    delete body;
  }
  void SetUp() override { ::setenv("KELVANTO_TEST_CA_FILE", server->ca_file().c_str(), 1); }
  void TearDown() override {
    ::unsetenv("KELVANTO_TEST_CA_FILE");
    ::unsetenv("KELVANTO_TEST_MODEL_SOURCES");
  }

  std::expected<std::filesystem::path, DownloadFailure> fetch(const std::string& path,
                                                              std::optional<std::string> digest,
                                                              ModelDownloadOptions options = {}) {
    const ModelFileSource source{"m", "m.bin", server->url(path), std::move(digest)};
    options.missing_digest_message = "no digest for m";
    return download_model_file(
        folder(), source, cancel,
        [&](std::uint64_t n, std::optional<std::uint64_t> total) {
          // Each report is recorded before on_progress runs, so a test that raises cancel there
          // still finds that report in counts.
          counts.push_back(n);
          totals.push_back(total);
          if (on_progress) on_progress(n);
        },
        options);
  }
  std::filesystem::path folder() const { return dir / "models" / "summarize"; }
  std::filesystem::path partial() const { return folder() / "m.bin.partial"; }

  static inline testing::HttpsModelServer* server = nullptr;
  static inline std::string* body = nullptr;
  base::TempDir dir;
  std::atomic<bool> cancel{false};
  std::vector<std::uint64_t> counts;
  std::vector<std::optional<std::uint64_t>> totals;
  std::function<void(std::uint64_t)> on_progress;
};

TEST_F(ModelDownloadTest, InstallsAVerifiedFileOverAStalePartialWithAnUpperCaseDigest) {
  std::filesystem::create_directories(folder());
  std::ofstream(partial()) << std::string(500'000, 'z');  // longer than the body: it must be truncated
  const auto path = fetch("/files/m.bin", upper(base::sha256_hex(*body)));
  ASSERT_TRUE(path) << path.error().message;
  EXPECT_EQ(*path, folder() / "m.bin");
  EXPECT_EQ(read(*path), *body);
  EXPECT_FALSE(std::filesystem::exists(partial()));
  ASSERT_FALSE(counts.empty());
  EXPECT_EQ(counts.back(), body->size());
  // Counts are running totals, so each difference is one chunk, at most 64 KiB.
  for (std::size_t i = 1; i < counts.size(); ++i) EXPECT_LE(counts[i] - counts[i - 1], 65536u);
  for (const auto& total : totals) EXPECT_EQ(total, body->size());
  EXPECT_TRUE(server->requests().find("/files/m.bin") != std::string::npos);
}

TEST_F(ModelDownloadTest, WithoutContentLengthTheTotalIsAbsentAndRedirectsAreFollowed) {
  const auto digest = base::sha256_hex(*body);
  ASSERT_TRUE(fetch("/nolength/m.bin", digest));
  for (const auto& total : totals) EXPECT_EQ(total, std::nullopt);
  ASSERT_TRUE(fetch("/hop/4/m.bin", digest));  // five hops in all
  EXPECT_EQ(read(folder() / "m.bin"), *body);
}

TEST_F(ModelDownloadTest, FailuresAndWhatTheyLeave) {
  const auto digest = base::sha256_hex(*body);
  const std::string wrong(64, '0');
  struct Case {
    std::string path;
    std::string digest;
    Kind kind;
    std::string message;  // exact, or a prefix when it ends with "…"
  };
  // 206 (partial content) and 204 (no content) are success codes in HTTP, but neither brings the
  // complete file, so they are refused with a message of their own, unlike 404.
  const std::vector<Case> cases{
      {"/files/m.bin", wrong, Kind::hash_mismatch, ""},
      {"/truncated/m.bin", digest, Kind::download, "read failed: …"},
      {"/status/404", digest, Kind::download, server->url("/status/404") + ": status code 404"},
      {"/status/206", digest, Kind::download,
       "unexpected HTTP status 206 from " + server->url("/status/206")},
      {"/status/204", digest, Kind::download,
       "unexpected HTTP status 204 from " + server->url("/status/204")},
      {"/to-http/m.bin", digest, Kind::download,
       "refusing insecure redirect: " + server->url("/to-http/m.bin") +
           " was downgraded to http://127.0.0.1:" + std::to_string(server->port()) + "/files/m.bin"},
      {"/hop/5/m.bin", digest, Kind::download, "…"},  // a sixth redirect: the client's own text
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto result = fetch(c.path, c.digest);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, c.kind);
    // The ellipsis takes three bytes in UTF-8, so "read failed: …" leaves a 13-byte prefix; a lone
    // ellipsis leaves an empty prefix that matches any text.
    if (c.message.ends_with("…")) {
      EXPECT_TRUE(result.error().message.starts_with(c.message.substr(0, c.message.size() - 3)))
          << result.error().message;
      EXPECT_GT(result.error().message.size(), c.message.size() - 3);
    } else {
      EXPECT_EQ(result.error().message, c.message);
    }
    EXPECT_FALSE(std::filesystem::exists(partial()));
    EXPECT_FALSE(std::filesystem::exists(folder() / "m.bin"));
  }
  const auto mismatch = fetch("/files/m.bin", wrong);
  EXPECT_EQ(mismatch.error().expected, wrong);
  EXPECT_EQ(mismatch.error().actual, digest);

  // A server whose certificate no trust anchor vouches for: refused by the client, nothing kept.
  ::unsetenv("KELVANTO_TEST_CA_FILE");
  const auto untrusted = fetch("/files/m.bin", digest);
  ASSERT_FALSE(untrusted);
  EXPECT_EQ(untrusted.error().kind, Kind::download);
  EXPECT_FALSE(untrusted.error().message.empty());
  EXPECT_FALSE(std::filesystem::exists(partial()));

  // Removing the folder first lets the last check show that a missing digest is refused before the
  // folder is created.
  std::filesystem::remove_all(folder());
  const auto refused = fetch("/files/m.bin", std::nullopt);
  EXPECT_EQ(refused.error().message, "no digest for m");
  EXPECT_FALSE(std::filesystem::exists(folder()));
}

// A download that fills the disk takes its partial file with it (it could not be resumed there
// and would keep the disk full); a file whose data could not be flushed never takes its name.
TEST_F(ModelDownloadTest, AFullDiskRemovesThePartialAndAnUnflushedFileKeepsNoName) {
  const auto digest = base::sha256_hex(*body);
  std::filesystem::create_directories(folder());
  // The body of 300000 bytes cannot fit in 128 KiB (131072 bytes), so the write must fail partway.
  if (::mount("tmpfs", folder().c_str(), "tmpfs", 0, "size=128k") != 0)
    GTEST_SKIP() << "mounting a small tmpfs needs root";
  const auto full = fetch("/files/m.bin", digest);
  // This and the free space are read before the unmount, which takes the small file system out of
  // view.
  const bool partial_left = std::filesystem::exists(partial());
  const auto free_space = std::filesystem::space(folder()).available;
  ::umount2(folder().c_str(), MNT_DETACH);
  // Asserted only after the unmount: a failed ASSERT returns at once and would leave the mount
  // inside the temporary folder.
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().kind, Kind::io);
  EXPECT_EQ(full.error().io_error, std::errc::no_space_on_device);
  EXPECT_FALSE(partial_left);
  // All 131072 bytes are free again, so the partial was deleted and no open descriptor still holds
  // its blocks.
  EXPECT_EQ(free_space, 128u * 1024);

  set_sync_failure_hook([](int) { return std::make_error_code(std::errc::io_error); });
  const auto unflushed = fetch("/files/m.bin", digest);
  // Cleared before the assertions, since an early return would leave the hook in place for later
  // tests.
  set_sync_failure_hook({});
  ASSERT_FALSE(unflushed);
  EXPECT_EQ(unflushed.error().io_error, std::errc::io_error);
  EXPECT_FALSE(std::filesystem::exists(folder() / "m.bin"));
  EXPECT_FALSE(std::filesystem::exists(partial()));
  ASSERT_TRUE(fetch("/files/m.bin", digest));
  EXPECT_EQ(read(folder() / "m.bin"), *body);
}

TEST_F(ModelDownloadTest, ASilentServerEndsAsAReadFailureAndACancelEndsItSooner) {
  const auto digest = base::sha256_hex(*body);
  const auto stalled = fetch("/stall/m.bin", digest, {.stall_seconds = 2});
  ASSERT_FALSE(stalled);
  EXPECT_TRUE(stalled.error().message.starts_with("read failed: ")) << stalled.error().message;
  EXPECT_FALSE(std::filesystem::exists(partial()));

  // The flag raised while the server sends nothing (speech downloads look at it only before a
  // chunk, and none comes): the transfer ends without waiting for the stall limit.
  on_progress = [&](std::uint64_t) { cancel.store(true); };
  const auto started = std::chrono::steady_clock::now();
  const auto cancelled =
      fetch("/stall/m.bin", digest, {.cancel_before_each_read = true, .stall_seconds = 100});
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().kind, Kind::cancelled);
  // With a stall limit of 100 seconds, ending in under 50 has to come from the cancel flag.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(50));
  EXPECT_FALSE(std::filesystem::exists(partial()));
  // Only the callback is removed; cancel stays true, which is what makes the next fetch start out
  // cancelled.
  on_progress = nullptr;

  // Raised before the request: nothing is asked of the server.
  const std::string before = server->requests();
  EXPECT_EQ(fetch("/files/m.bin?unseen", digest).error().kind, Kind::cancelled);
  EXPECT_EQ(server->requests(), before);
  EXPECT_FALSE(std::filesystem::exists(partial()));
}

TEST_F(ModelDownloadTest, CancelChecksAfterOrBeforeEachChunk) {
  const auto digest = base::sha256_hex(*body);
  // Covers both places for the check: after a chunk has been handled (false) and before each read
  // (true). The first report raises the flag, so both rounds stop with one entry in counts.
  for (const bool speech : {false, true}) {
    SCOPED_TRACE(speech);
    counts.clear();
    // The previous round left the flag raised; without this reset the second round would end
    // before its first chunk and counts would stay empty.
    cancel.store(false);
    on_progress = [&](std::uint64_t) { cancel.store(true); };
    const auto result = fetch("/drip/m.bin", digest, {.cancel_before_each_read = speech});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, Kind::cancelled);
    EXPECT_EQ(counts.size(), 1u);  // the chunk in hand is reported, no later one is kept
    EXPECT_FALSE(std::filesystem::exists(partial()));
  }
}

TEST_F(ModelDownloadTest, TestSourcesReplaceAddressAndDigestByFileName) {
  const auto table = dir / "sources.json";
  // The table is keyed by file name: m.bin gets a new address and digest, n.bin a new address and
  // a null digest.
  std::ofstream(table) << R"({"m.bin": {"url": ")" << server->url("/files/m.bin") << R"(", "sha256": ")"
                       << base::sha256_hex(*body)
                       << R"("}, "n.bin": {"url": "https://x/n", "sha256": null}})";
  ::setenv("KELVANTO_TEST_MODEL_SOURCES", table.c_str(), 1);
  const auto m =
      with_test_model_source({"m", "m.bin", "https://example.invalid/m.bin", std::string(64, 'a')});
  EXPECT_EQ(m.url, server->url("/files/m.bin"));
  EXPECT_EQ(m.sha256, base::sha256_hex(*body));
  const auto n =
      with_test_model_source({"n", "n.bin", "https://example.invalid/n.bin", std::string(64, 'a')});
  EXPECT_EQ(n.url, "https://x/n");
  // A null in the table removes the digest the source came with, rather than leaving it in place.
  EXPECT_EQ(n.sha256, std::nullopt);
  // o.bin has no entry in the table, so its address passes through unchanged.
  const auto other = with_test_model_source({"o", "o.bin", "https://example.invalid/o.bin", std::nullopt});
  EXPECT_EQ(other.url, "https://example.invalid/o.bin");
}

TEST(DownloadClaimTest, ASecondClaimOfAPathFailsUntilTheFirstIsReleased) {
  auto first = claim_download("/models/diarize/a.onnx");
  ASSERT_TRUE(first);
  const auto second = claim_download("/models/diarize/a.onnx");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "a download of a.onnx is already in progress");
  EXPECT_TRUE(claim_download("/models/diarize/b.onnx"));
  // The arrow reaches the claim held inside the expected, so this releases the path while first is
  // still in scope.
  first->reset();
  EXPECT_TRUE(claim_download("/models/diarize/a.onnx"));
}

}  // namespace
}  // namespace kelvanto::platform
