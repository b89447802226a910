#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The HTTP client of model downloads, shared by the libraries that fetch model files: TLS with
// certificate and host checks always on, 30 s to connect, 120 s without a byte ends a read (no
// limit on the whole transfer, so a slow multi-gigabyte file is never cut off), at most five
// redirects, only http and https, never a proxy from the environment. The libraries put their
// own messages on what it reports.
namespace kelvanto::platform {

// Why no agent could be made.
struct AgentSetupFailure {
  enum class Kind { init, no_tls, no_handle };
  Kind kind = Kind::init;
  std::string cause;  // the HTTP library's text, for `init`
};

// The final answer of a GET, after any redirects.
struct HttpAnswer {
  long status = 0;
  std::string final_url;
  long redirects = 0;
  std::optional<std::uint64_t> content_length;
};

// Why a GET did not complete.
struct HttpFailure {
  bool aborted = false;  // the body sink said stop
  std::string cause;     // the HTTP library's short text for the failure
  std::string detail;    // its detailed text when it gave one, else `cause`
  // The address of a refused redirect (to a protocol the request may not follow to).
  std::optional<std::string> refused_redirect;
  bool unsupported_protocol = false;
};

struct AgentOptions {
  // Extra trust anchors (a PEM file) in place of the system's; only tests have a use for it.
  std::optional<std::filesystem::path> ca_file;
  std::string user_agent;                   // none: the HTTP library's default (none sent)
  bool https_redirects_stay_https = false;  // an https request follows no redirect to plain http
  std::size_t buffer_size = 0;              // none: the HTTP library's default
  // A bound on the whole request, up to the last byte of the body; none: only the idle limit.
  std::optional<std::chrono::seconds> whole_request_timeout;
  bool follow_redirects = true;  // false: a redirect is the final answer
  std::string accept;            // the Accept header; none: the HTTP library's default
  // Raised from another thread, it ends the transfer within about a second, also while the
  // server sends nothing (the failure then says `aborted`).
  const std::atomic<bool>* cancel = nullptr;
  long stall_seconds = 120;  // a read that gets no byte for this long fails
};

// A request other than a plain GET: its method ("POST", "PROPFIND", "REPORT"…), extra header
// lines ("name: value") and body.
struct HttpRequest {
  std::string method = "GET";
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;
};

// The trust anchors that KELVANTO_TEST_CA_FILE names (a PEM file), when it is set; only tests set it.
std::optional<std::filesystem::path> test_ca_file();

class DownloadAgent {
 public:
  // Receives each piece of the final answer's body with that answer; false aborts the transfer.
  using BodySink = std::function<bool(std::string_view chunk, const HttpAnswer& answer)>;

  static std::expected<DownloadAgent, AgentSetupFailure> create(AgentOptions options = {});
  ~DownloadAgent();
  DownloadAgent(DownloadAgent&&) noexcept;
  DownloadAgent& operator=(DownloadAgent&&) noexcept;

  void set_ca_file(std::filesystem::path path);

  // GET `url`, the body of the final answer into `sink`. One transfer at a time per agent.
  std::expected<HttpAnswer, HttpFailure> get(const std::string& url, const BodySink& sink);
  // `request` to `url`, the body of the final answer into `sink`, as `get` does.
  std::expected<HttpAnswer, HttpFailure> send(const std::string& url, const HttpRequest& request,
                                              const BodySink& sink);

 private:
  struct Impl;
  explicit DownloadAgent(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kelvanto::platform
