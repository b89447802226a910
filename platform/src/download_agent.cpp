/*
 * Performs HTTP requests over one reusable libcurl handle and streams the body to a caller's sink.
 * create checks the library and its TLS support before making the handle; send then configures
 * that handle from scratch, runs the transfer and returns either an answer or a failure. While it
 * runs, curl calls back into on_body and on_transfer_info, which share a Transfer on send's stack.
 * Since the handle is shared by all calls on an agent, only one request may run on it at a time.
 */
#include "kelvanto/platform/download_agent.hpp"

#include <curl/curl.h>

#include <array>
#include <cstdlib>

namespace kelvanto::platform {
namespace {

// The static runs curl's global setup once, even with several threads calling, and every later
// call gets the first result, failure included.
CURLcode global_init() {
  static const CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT);
  return code;
}

struct Transfer {
  CURL* curl = nullptr;
  const std::string* url = nullptr;
  const DownloadAgent::BodySink* sink = nullptr;
  const std::atomic<bool>* cancel = nullptr;
  std::optional<HttpAnswer> answer;  // read once, at the first piece of the body
  // Set when the sink or the cancel flag stopped the transfer, since curl reports that as just
  // another error code.
  bool aborted = false;
};

// Called about once a second even while no byte arrives, so a cancel never waits on the server.
int on_transfer_info(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* transfer = static_cast<Transfer*>(user);
  if (transfer->cancel && transfer->cancel->load()) {
    transfer->aborted = true;
    // A non-zero return makes curl end the transfer with an error, so curl_easy_perform returns to
    // send.
    return 1;
  }
  return 0;
}

HttpAnswer read_answer(CURL* curl, const std::string& requested) {
  HttpAnswer answer;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.status);
  char* effective = nullptr;
  curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &effective);
  // The text belongs to the curl handle, so it is copied; the requested URL stands in when curl
  // gives none.
  answer.final_url = effective ? effective : requested;
  curl_easy_getinfo(curl, CURLINFO_REDIRECT_COUNT, &answer.redirects);
  curl_off_t length = -1;
  curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  // curl gives -1 when the server named no length; content_length is then left as it was, so an
  // unknown size is not mistaken for zero.
  if (length >= 0) answer.content_length = static_cast<std::uint64_t>(length);
  return answer;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::size_t bytes = size * count;
  // The headers have arrived by the time body bytes do, so the sink gets the status and length
  // with the first piece and can refuse before storing anything.
  if (!transfer->answer) transfer->answer = read_answer(transfer->curl, *transfer->url);
  if (!(*transfer->sink)(std::string_view(data, bytes), *transfer->answer)) {
    transfer->aborted = true;
    // Reporting fewer bytes than were handed over is how a write callback makes curl stop.
    return 0;
  }
  return bytes;
}

}  // namespace

struct DownloadAgent::Impl {
  CURL* handle = nullptr;
  AgentOptions options;
  ~Impl() {
    if (handle) curl_easy_cleanup(handle);
  }
};

DownloadAgent::DownloadAgent(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defaulted here, where Impl is complete, because destroying the unique_ptr needs the full type. A
// moved-from agent holds no Impl and must not be used for requests.
DownloadAgent::~DownloadAgent() = default;
DownloadAgent::DownloadAgent(DownloadAgent&&) noexcept = default;
DownloadAgent& DownloadAgent::operator=(DownloadAgent&&) noexcept = default;

std::expected<DownloadAgent, AgentSetupFailure> DownloadAgent::create(AgentOptions options) {
  // Global setup has to come before the other curl calls; its result is checked first so that no
  // handle is made on a library that failed to start.
  if (const CURLcode code = global_init(); code != CURLE_OK)
    return std::unexpected(AgentSetupFailure{AgentSetupFailure::Kind::init, curl_easy_strerror(code)});
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  if (!info || !(info->features & CURL_VERSION_SSL))
    return std::unexpected(AgentSetupFailure{AgentSetupFailure::Kind::no_tls, {}});
  auto impl = std::make_unique<Impl>();
  impl->handle = curl_easy_init();
  if (!impl->handle) return std::unexpected(AgentSetupFailure{AgentSetupFailure::Kind::no_handle, {}});
  impl->options = std::move(options);
  return DownloadAgent(std::move(impl));
}

void DownloadAgent::set_ca_file(std::filesystem::path path) {
  // Takes effect at the next request, as send applies the options anew each time.
  impl_->options.ca_file = std::move(path);
}

std::optional<std::filesystem::path> test_ca_file() {
  const char* value = std::getenv("KELVANTO_TEST_CA_FILE");
  if (!value || !*value) return std::nullopt;
  return std::filesystem::path(value);
}

std::expected<HttpAnswer, HttpFailure> DownloadAgent::get(const std::string& url, const BodySink& sink) {
  return send(url, HttpRequest{}, sink);
}

std::expected<HttpAnswer, HttpFailure> DownloadAgent::send(const std::string& url, const HttpRequest& request,
                                                           const BodySink& sink) {
  CURL* curl = impl_->handle;
  const AgentOptions& options = impl_->options;
  // Clears the options of the previous request, such as its method or headers, but keeps live
  // connections for reuse. Every option therefore has to be set again below.
  curl_easy_reset(curl);
  // curl holds plain pointers to this and to error_text, so both must stay in place until
  // curl_easy_perform returns.
  Transfer transfer{curl, &url, &sink, options.cancel};
  std::array<char, CURL_ERROR_SIZE> error_text{};
  const std::string ca = options.ca_file ? options.ca_file->string() : std::string();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  if (request.method == "GET") {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  } else {
    // Replaces only the method word; the post fields below are what make curl send a body.
    if (request.method != "POST") curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    // Copied by the HTTP library, so the body outlives nothing of ours.
    const std::string_view body = request.body ? std::string_view(*request.body) : std::string_view();
    // Must come before the copy below, which uses this size. Without it curl would measure the
    // body as a C string and cut it at the first zero byte.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(curl, CURLOPT_COPYPOSTFIELDS, body.empty() ? "" : body.data());
  }
  // Keeps curl from using signals for its timeouts, which would be unsafe in a program with
  // several threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_text.data());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 30L);
  // Together with the next option, ends a transfer that stays below one byte per second for
  // stall_seconds; a slow but moving download goes on.
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, options.stall_seconds);
  if (options.cancel) {
    // curl leaves progress calls off by default; without this the cancel flag would not be looked
    // at.
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_transfer_info);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);
  }
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, options.follow_redirects ? 1L : 0L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  // A request that starts on https may then be redirected to https only, while one that starts on
  // http may go to either.
  const bool https_only = options.https_redirects_stay_https && url.starts_with("https://");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, https_only ? "https" : "http,https");
  // An empty proxy, unlike an unset one, also overrides the proxy variables in the environment.
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!options.user_agent.empty()) curl_easy_setopt(curl, CURLOPT_USERAGENT, options.user_agent.c_str());
  if (options.buffer_size > 0)
    curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, static_cast<long>(options.buffer_size));
  if (options.ca_file) curl_easy_setopt(curl, CURLOPT_CAINFO, ca.c_str());
  if (options.whole_request_timeout)
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, static_cast<long>(options.whole_request_timeout->count()));
  // curl does not copy this list, so it is freed only after the transfer has ended.
  curl_slist* headers = nullptr;
  if (!options.accept.empty()) headers = curl_slist_append(headers, ("Accept: " + options.accept).c_str());
  for (const auto& [name, value] : request.headers)
    headers = curl_slist_append(headers, (name + ": " + value).c_str());
  // A body is sent at once: no server of ours waits for "100 Continue".
  if (request.method != "GET") headers = curl_slist_append(headers, "Expect:");
  if (headers) curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);

  const CURLcode code = curl_easy_perform(curl);
  curl_slist_free_all(headers);
  if (code != CURLE_OK || transfer.aborted) {
    HttpFailure failure;
    failure.aborted = transfer.aborted;
    failure.cause = curl_easy_strerror(code);
    // The buffer starts zeroed, so an empty first character means curl left no specific message
    // and the general one is used.
    failure.detail = error_text[0] ? error_text.data() : failure.cause;
    failure.unsupported_protocol = code == CURLE_UNSUPPORTED_PROTOCOL;
    if (failure.unsupported_protocol) {
      // Prefers the redirect target curl did not follow; without one, the last URL it used is
      // reported.
      char* next = nullptr;
      curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &next);
      if (!next) curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &next);
      if (next) failure.refused_redirect = next;
    }
    return std::unexpected(std::move(failure));
  }
  // Read afresh because an answer without a body may never reach on_body. Error statuses such as
  // 404 also arrive here as answers, not failures.
  HttpAnswer answer = read_answer(curl, url);
  return answer;
}

}  // namespace kelvanto::platform
