/*
 * Runs the download agent against real HTTP and HTTPS servers on loopback, then checks the
 * redirect rule and the error texts without a network. A network test builds a Serving, adds its
 * routes and only then calls start(), which returns the base address for the requests. The Serving
 * stops its server and joins the thread when the test ends, also after a failed assertion. The
 * HTTPS test needs the openssl program.
 */
#include "kelvanto/summarize/download_agent.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdlib>
#include <thread>

#include "kelvanto/base/temp_dir.hpp"

namespace kelvanto::summarize {
namespace {

// Serves on loopback from its own thread until released.
template <class Server>
class Serving {
 public:
  // Forwarding builds the server in place, so the same template serves a plain server without
  // arguments and a TLS server with its certificate and key paths.
  template <class... Args>
  explicit Serving(Args&&... args) : server_(std::forward<Args>(args)...) {}
  ~Serving() {
    // A stop before the loop has begun would be lost, and the join would wait forever.
    while (thread_.joinable() && !server_.is_running()) std::this_thread::yield();
    server_.stop();
    // The thread uses server_, so it must have ended before the members are destroyed; destroying
    // a joinable std::thread would also end the program. Without a start() there is nothing to
    // join.
    if (thread_.joinable()) thread_.join();
  }
  Server& server() { return server_; }
  std::string start(const char* scheme) {
    // Bound before the thread starts: connections wait in the backlog until it accepts them.
    port_ = server_.bind_to_any_port("127.0.0.1");
    // The thread keeps a pointer to this object, which therefore has to stay in place while it
    // runs.
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(port_);
  }

 private:
  Server server_;
  int port_ = 0;
  std::thread thread_;
};

void add_routes(httplib::Server& server) {
  server.Get("/file", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(200000, 'k'), "application/octet-stream");
  });
  // /hop/N takes N + 1 redirects to reach /file: /hop/4 passes 3, 2, 1 and 0 and then goes to
  // /file, which makes five.
  server.Get(R"(/hop/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    const int left = std::stoi(req.matches[1]);
    res.set_redirect(left == 0 ? "/file" : "/hop/" + std::to_string(left - 1));
  });
}

TEST(DownloadAgent, StreamsTheBodyAndReportsTheFinalAddress) {
  Serving<httplib::Server> serving;
  add_routes(serving.server());
  const std::string base = serving.start("http");
  auto agent = build_download_agent();
  ASSERT_TRUE(agent);
  std::string body;
  const auto response = agent->get(base + "/hop/4", [&](std::string_view chunk) {
    body += chunk;
    return true;
  });
  ASSERT_TRUE(response) << response.error().message();
  EXPECT_EQ(response->status, 200);
  // The redirects carry only a path, yet the reported address must be complete.
  EXPECT_EQ(response->final_url, base + "/file");
  EXPECT_EQ(body, std::string(200000, 'k'));

  // Five redirects are followed, a sixth is not.
  const auto too_many = agent->get(base + "/hop/5", [](std::string_view) { return true; });
  ASSERT_FALSE(too_many);
  EXPECT_TRUE(too_many.error().message().starts_with("download: ")) << too_many.error().message();

  // A callback that returns false stops the transfer, and this must surface as an error, not as a
  // short body.
  const auto aborted = agent->get(base + "/file", [](std::string_view) { return false; });
  ASSERT_FALSE(aborted);
  EXPECT_EQ(aborted.error().message(), "download: transfer aborted");
}

TEST(DownloadAgent, VerifiesTheServerCertificate) {
  base::TempDir dir;
  const auto cert = (dir.path() / "cert.pem").string();
  const auto key = (dir.path() / "key.pem").string();
  const std::string command =
      "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 "
      "-addext subjectAltName=IP:127.0.0.1 -keyout " +
      key + " -out " + cert + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0);
  // The certificate and key files must exist by now, because the server loads them when it is
  // constructed.
  Serving<httplib::SSLServer> serving(cert.c_str(), key.c_str());
  add_routes(serving.server());
  const std::string base = serving.start("https");

  auto agent = build_download_agent();
  ASSERT_TRUE(agent);
  // The certificate is self-signed and not among the system's authorities, so the request must
  // fail.
  const auto untrusted = agent->get(base + "/file", [](std::string_view) { return true; });
  ASSERT_FALSE(untrusted);
  EXPECT_TRUE(untrusted.error().message().starts_with("download: " + base + "/file: "))
      << untrusted.error().message();

  // Only the accepted authority changes between the two requests, which ties the first failure to
  // the certificate check.
  agent->set_ca_file_for_tests(cert);
  std::size_t bytes = 0;
  const auto trusted = agent->get(base + "/file", [&](std::string_view chunk) {
    bytes += chunk.size();
    return true;
  });
  ASSERT_TRUE(trusted) << trusted.error().message();
  EXPECT_EQ(bytes, 200000u);
}

TEST(RefuseInsecureRedirect, OnlyADowngradeFromHttpsIsRefused) {
  struct Case {
    std::string requested;
    std::string final_url;
    bool refused;
  };
  const Case cases[] = {
      {"https://a/x", "http://b/x", true},  {"https://a/x", "https:/", true},
      {"https://a/x", "HTTPS://a/x", true}, {"https://a/x", "https://b/y", false},
      {"http://a/x", "http://b/x", false},  {"http://a/x", "https://b", false},
  };
  for (const auto& c : cases) {
    const auto checked = refuse_insecure_redirect(c.requested, c.final_url);
    EXPECT_EQ(!checked, c.refused) << c.requested << " -> " << c.final_url;
    if (!checked) {
      EXPECT_EQ(checked.error().message(),
                "download: refusing insecure redirect: " + c.requested + " was downgraded to " + c.final_url);
    }
  }
}

TEST(SummarizeErrorText, EachKind) {
  EXPECT_EQ(SummarizeError::io(std::make_error_code(std::errc::permission_denied)).message(),
            "io: Permission denied");
  EXPECT_EQ(SummarizeError::inference("x").message(), "inference: x");
  EXPECT_EQ(SummarizeError::download("y").message(), "download: y");
  // Unlike the other download errors, a cancellation carries no "download: " prefix.
  EXPECT_EQ(SummarizeError::download_cancelled().message(), "download cancelled by user");
  // Both hashes appear in the case they were given.
  EXPECT_EQ(SummarizeError::hash_mismatch("m.gguf", "AB", "cd").message(),
            "hash mismatch for m.gguf: expected AB, got cd");
}

}  // namespace
}  // namespace kelvanto::summarize
