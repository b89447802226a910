/*
 * Checks how a model key resolves to a file on disk and how a model is fetched over loopback HTTP
 * and TLS servers. The catalog test fills a user folder and a bundle folder, then looks keys up
 * with and without the environment override. The download tests share one certificate pair per
 * suite, while each test gets its own servers, body, digest, cancel flag and target folder. Their
 * requests go through one helper that sets the CA variable before building the agent, then calls
 * the downloader. Outcomes are read from the returned size or error text and from the files left
 * behind.
 */
#include <gtest/gtest.h>
#include <httplib.h>

#include <fstream>
#include <thread>

#include "kelvanto/base/log.hpp"
#include "kelvanto/base/sha256.hpp"
#include "kelvanto/transcriber/model_catalog.hpp"
#include "kelvanto/transcriber/model_download.hpp"
#include "test_support.hpp"

namespace kelvanto::transcriber {
namespace {

using testing::EnvVar;
using testing::quoted;
using testing::run;

std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(ModelCatalogTest, LocatesRegularFilesBundledFirstAndHonoursTheOverride) {
  testing::TempDir dir;
  const ModelDirs dirs{dir / "user", dir / "bundle"};
  std::filesystem::create_directories(dir / "user");
  std::filesystem::create_directories(dir / "bundle");
  // An inherited override would answer for every key and hide the folder lookup, so it has to go
  // before the first call.
  unsetenv("KELVANTO_WHISPER_MODEL");
  std::ofstream(dir / "user" / "ggml-small.bin") << "user";
  std::ofstream(dir / "user" / "ggml-base.bin") << "base";
  // The two copies of small differ in length, 8 bytes here against 4 in the user folder, so the
  // reported size also tells which one was picked.
  std::ofstream(dir / "bundle" / "ggml-small.bin") << "bundled!";
  // Named by the bare key, without the ggml- prefix and .bin suffix, so the lookup of medium below
  // must not find it.
  std::ofstream(dir / "user" / "medium") << "x";
  std::filesystem::create_directories(dir / "user" / "ggml-tiny.bin");  // a folder never loads

  const auto small = locate_whisper_model(dirs, "small");
  ASSERT_TRUE(small);
  EXPECT_EQ(*small, (ModelLocation{"small", "small (multilingual)", dir / "bundle" / "ggml-small.bin", 8,
                                   ModelSource::bundled}));
  EXPECT_EQ(locate_whisper_model(dirs, "base")->source, ModelSource::user_data);
  EXPECT_FALSE(locate_whisper_model(dirs, "medium"));
  EXPECT_FALSE(locate_whisper_model(dirs, "tiny"));
  const auto installed = installed_whisper_models(dirs);
  ASSERT_EQ(installed.size(), 2u);
  EXPECT_EQ(installed[0].key, "small");
  EXPECT_EQ(installed[1].key, "base");

  {
    // An override that names no existing file is ignored and the folders are searched as before.
    // The block keeps this value away from the next override.
    EnvVar missing("KELVANTO_WHISPER_MODEL", (dir / "gone.bin").string());
    EXPECT_EQ(locate_whisper_model(dirs, "base")->source, ModelSource::user_data);
  }
  // An override that does exist answers for every catalog key, so the installed list grows from
  // the two files found on disk to all seven entries.
  EnvVar forced("KELVANTO_WHISPER_MODEL", (dir / "user" / "ggml-base.bin").string());
  const auto all = installed_whisper_models(dirs);
  ASSERT_EQ(all.size(), 7u);
  for (const auto& m : all) EXPECT_EQ(m.source, ModelSource::env_override);
  // A key without a catalog entry still resolves under the override. Its display name falls back
  // to the key itself, and the 4 bytes are the length of "base" in the forced file.
  const auto unknown = locate_whisper_model(dirs, "medium");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->display_name, "medium");
  EXPECT_EQ(unknown->size_bytes, 4u);
  EXPECT_EQ(model_source_name(ModelSource::env_override), "env_override");
  // The expected address pins a commit instead of a branch, so a later push to the repository
  // cannot change which file is fetched.
  EXPECT_EQ(whisper_download_url(WhisperModelSource{}, *whisper_catalog_entry("tiny.en")),
            "https://huggingface.co/ggerganov/whisper.cpp/resolve/5359861c739e955e79d9a303bcbc70fb988958b1/"
            "ggml-tiny.en.bin");
}

// A loopback server over plain HTTP and over TLS with a certificate made for the test.
class DownloadTest : public ::testing::Test {
 protected:
  // Runs once, before any fixture exists, because the TLS server loads both files in the fixture's
  // constructor. The key is left unencrypted so that it loads without a passphrase, and the
  // address is given as subjectAltName because clients match an IP against that entry.
  static void SetUpTestSuite() {
    cert_dir = new testing::TempDir;
    ASSERT_EQ(run("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 -addext "
                  "subjectAltName=IP:127.0.0.1 -keyout " +
                  quoted(*cert_dir / "key.pem") + " -out " + quoted(*cert_dir / "cert.pem") + " 2>/dev/null"),
              0);
  }
  static void TearDownTestSuite() { delete cert_dir; }

  DownloadTest() : tls((*cert_dir / "cert.pem").c_str(), (*cert_dir / "key.pem").c_str()) {
    for (httplib::Server* s : {&plain, static_cast<httplib::Server*>(&tls)}) {
      // The handlers capture the fixture and read body and plain_port when a request arrives, so
      // they can be registered before either has its value.
      s->Get("/model.bin", [this](const httplib::Request&, httplib::Response& res) {
        res.set_content(body, "application/octet-stream");
      });
      s->Get("/chunked.bin", [this](const httplib::Request&, httplib::Response& res) {
        // A chunked reply carries no Content-Length, which leaves the client without a total. The
        // provider is called again with the offset reached so far: 300,000 bytes go out as 73
        // writes of 4096 and one of 992, and the next call ends the stream.
        res.set_chunked_content_provider(
            "application/octet-stream", [this](std::size_t offset, httplib::DataSink& sink) {
              if (offset < body.size()) {
                sink.write(body.data() + offset, std::min<std::size_t>(4096, body.size() - offset));
              } else {
                sink.done();
              }
              return true;
            });
      });
      // 206 and 204 both lie in the success range, so a check for error statuses alone would let
      // them through. The refusal test expects each to be named as unexpected.
      s->Get("/partial.bin", [](const httplib::Request&, httplib::Response& res) {
        res.status = 206;
        res.set_content("x", "application/octet-stream");
      });
      s->Get("/empty.bin", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
      s->Get("/gone.bin", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
      s->Get("/moved.bin", [this](const httplib::Request&, httplib::Response& res) {
        res.set_redirect(fmt::format("http://127.0.0.1:{}/gone.bin", plain_port));
      });
      // The target is always the plain server, so this is a downgrade only when the request came
      // in over TLS.
      s->Get("/downgrade.bin", [this](const httplib::Request&, httplib::Response& res) {
        res.set_redirect(fmt::format("http://127.0.0.1:{}/model.bin", plain_port));
      });
    }
    // Binding apart from listening yields the port numbers before the threads start, and
    // listen_after_bind then blocks its thread until stop is called.
    plain_port = plain.bind_to_any_port("127.0.0.1");
    tls_port = tls.bind_to_any_port("127.0.0.1");
    threads.emplace_back([this] { plain.listen_after_bind(); });
    threads.emplace_back([this] { tls.listen_after_bind(); });
    body.resize(300'000);
    // The pattern repeats every 251 bytes, which does not divide 4096: byte 0 is 0 but byte 4096
    // is 58. A chunk lost, repeated or swapped therefore changes the digest.
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7 % 251);
    digest = base::sha256_hex(body);
  }
  // The threads must be joined before the members go, since the handlers use them and destroying a
  // joinable std::thread ends the process.
  ~DownloadTest() override {
    // A stop before a server's loop has begun would be lost, and the join would wait forever.
    while (!plain.is_running() || !tls.is_running()) std::this_thread::yield();
    plain.stop();
    tls.stop();
    for (auto& t : threads) t.join();
  }

  std::string http(const std::string& path) const {
    return fmt::format("http://127.0.0.1:{}{}", plain_port, path);
  }
  std::string https(const std::string& path) const {
    return fmt::format("https://127.0.0.1:{}{}", tls_port, path);
  }

  // Every fetch installs under the same name in the same folder, so tests can look for one final
  // path and one .partial path. The CA variable has to be set before download_agent is called for
  // the test certificate to be accepted.
  std::expected<std::uint64_t, TranscriberError> fetch(const std::string& url, std::string_view expected,
                                                       DownloadProgress progress = {}) {
    ::setenv("KELVANTO_TEST_CA_FILE", (*cert_dir / "cert.pem").c_str(), 1);
    const auto agent = download_agent();
    EXPECT_TRUE(agent);
    return download_model(dir / "models", *agent, url, "ggml-tiny.bin", expected, cancel, progress);
  }

  static inline testing::TempDir* cert_dir = nullptr;
  testing::TempDir dir;
  httplib::Server plain;
  httplib::SSLServer tls;
  int plain_port = 0;
  int tls_port = 0;
  std::vector<std::thread> threads;
  std::string body;
  std::string digest;
  // Shared with the running download, so a progress callback can raise it midway.
  std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
};

TEST_F(DownloadTest, InstallsAVerifiedFileWithProgress) {
  std::vector<std::pair<std::uint64_t, std::optional<std::uint64_t>>> seen;
  // An upper-case digest must be accepted too, so the comparison may not depend on letter case.
  std::string upper = digest;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto size = fetch(https("/model.bin"), upper, [&](std::uint64_t done, std::optional<std::uint64_t> total) {
    seen.emplace_back(done, total);
  });
  ASSERT_TRUE(size) << size.error().message();
  EXPECT_EQ(*size, body.size());
  EXPECT_EQ(read_all(dir / "models" / "ggml-tiny.bin"), body);
  EXPECT_FALSE(std::filesystem::exists(dir / "models" / "ggml-tiny.bin.partial"));
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), (std::pair<std::uint64_t, std::optional<std::uint64_t>>{body.size(), body.size()}));

  // Without a length the total stays unknown.
  seen.clear();
  ASSERT_TRUE(fetch(http("/chunked.bin"), digest,
                    [&](std::uint64_t d, std::optional<std::uint64_t> t) { seen.emplace_back(d, t); }));
  EXPECT_FALSE(seen.back().second);
}

TEST_F(DownloadTest, RefusalsAndFailures) {
  // It has the 64 characters of a SHA-256 hex digest, so the failure comes from the comparison and
  // not from the length.
  const std::string bad_digest(64, '0');
  const struct {
    std::string url;
    std::string expected;
    std::string message;
  } cases[] = {
      {https("/gone.bin"), digest, fmt::format("download: {}: status code 404", https("/gone.bin"))},
      {http("/moved.bin"), digest,
       fmt::format("download: {}: status code 404 (redirected from {})", http("/gone.bin"),
                   http("/moved.bin"))},
      {https("/downgrade.bin"), digest,
       fmt::format("download: refusing insecure redirect: {} was downgraded to {}", https("/downgrade.bin"),
                   http("/model.bin"))},
      {http("/partial.bin"), digest,
       fmt::format("download: unexpected HTTP status 206 from {}", http("/partial.bin"))},
      {http("/empty.bin"), digest,
       fmt::format("download: unexpected HTTP status 204 from {}", http("/empty.bin"))},
      {http("/model.bin"), bad_digest,
       fmt::format("hash mismatch for ggml-tiny.bin: expected {}, got {}", bad_digest, digest)},
  };
  // The cases share one folder, so the file checks also prove that no earlier case left anything.
  // In the last one the whole body arrives and must still be removed.
  for (const auto& c : cases) {
    auto result = fetch(c.url, c.expected);
    ASSERT_FALSE(result) << c.url;
    EXPECT_EQ(result.error().message(), c.message);
    EXPECT_FALSE(std::filesystem::exists(dir / "models" / "ggml-tiny.bin"));
    EXPECT_FALSE(std::filesystem::exists(dir / "models" / "ggml-tiny.bin.partial")) << c.url;
  }
  // A server that is not there: the client's own message.
  auto refused = fetch("http://127.0.0.1:1/model.bin", digest);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with("download: ")) << refused.error().message();
}

TEST_F(DownloadTest, CancellingRemovesThePartialFile) {
  {
    // Cancelled before the request: nothing is sent and nothing is logged.
    base::log::Capture quiet;
    cancel->store(true);
    EXPECT_EQ(fetch(http("/model.bin"), digest).error().message(), "download cancelled by user");
    EXPECT_FALSE(quiet.contains(base::log::Level::info, "kelvanto_transcriber::model", "cancelled"));
  }
  cancel->store(false);
  base::log::Capture log;
  // The threshold lies far below the 300,000-byte body, so the flag goes up after data has arrived
  // and before the end. That leaves a partial file to clean up and a cancellation to log.
  auto result = fetch(http("/chunked.bin"), digest, [&](std::uint64_t done, std::optional<std::uint64_t>) {
    if (done > 50'000) cancel->store(true);
  });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "download cancelled by user");
  EXPECT_FALSE(std::filesystem::exists(dir / "models" / "ggml-tiny.bin.partial"));
  EXPECT_TRUE(log.contains(base::log::Level::info, "kelvanto_transcriber::model",
                           "model download cancelled by user: ggml-tiny.bin"));
}

}  // namespace
}  // namespace kelvanto::transcriber
