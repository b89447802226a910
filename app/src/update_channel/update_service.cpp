/*
 * Talks to the update service: it asks for the release metadata and downloads the release archive.
 * Both requests go through one bounded fetch, which refuses oversized bodies and leaves the
 * judgement of the HTTP status to its caller. The metadata reply is parsed into a description that
 * also carries the public key, and the download later verifies the archive with that key. Archive
 * bytes are returned only once their signature has been verified.
 */
#include "kelvanto/app/update_channel/update_service.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <memory>

#include "kelvanto/app/update_channel/minisign.hpp"
#include "kelvanto/app/update_channel/update_settings.hpp"
#include "kelvanto/base/version.hpp"
#include "kelvanto/platform/download_agent.hpp"

namespace kelvanto::app::update_channel {
namespace {

constexpr std::string_view kCheckFailed = "The signed update check failed: {}";
// Counts the containers around a nested one, so the outermost object is at depth 0.
constexpr int kMaxMetadataDepth = 16;

// Used only for message text. The redirect codes are listed because redirects are not followed and
// so reach the user as plain statuses.
std::string_view reason_phrase(long status) {
  switch (status) {
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 408:
      return "Request Timeout";
    case 410:
      return "Gone";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "<unknown status code>";
  }
}

std::string status_text(long status) {
  return fmt::format("{} {}", status, reason_phrase(status));
}

// A status outside 2xx is still a successful fetch; callers have to test it before they use the
// body.
struct Fetched {
  long status = 0;
  std::string body;
};

// One GET: no redirects, the whole request bounded, the body capped at `cap` bytes (`what` names
// the refusal's text).
std::expected<Fetched, std::string> fetch(const std::string& url, std::string accept,
                                          std::chrono::seconds timeout, std::size_t cap,
                                          std::string_view too_large_text) {
  // These options are set for each request and a new agent is made from them, so no connection
  // settings carry over between the check and the download.
  platform::AgentOptions options;
  options.ca_file = update_ca_file();
  options.whole_request_timeout = timeout;
  // A redirect answer comes back with its own status, which both callers refuse because it is
  // outside 200 to 299.
  options.follow_redirects = false;
  options.accept = std::move(accept);
  auto agent = platform::DownloadAgent::create(std::move(options));
  // An empty cause would leave the message without a reason, so a general text takes its place.
  if (!agent) {
    return std::unexpected(agent.error().cause.empty() ? std::string("the HTTP client could not be set up")
                                                       : agent.error().cause);
  }
  Fetched fetched;
  bool too_large = false;
  auto answer = agent->get(url, [&](std::string_view chunk, const platform::HttpAnswer&) {
    // Tested before the chunk is appended, so the body never grows past the cap; a body of exactly
    // `cap` bytes is accepted. Returning false asks the agent to stop.
    if (fetched.body.size() + chunk.size() > cap) {
      too_large = true;
      return false;
    }
    fetched.body.append(chunk);
    return true;
  });
  // Looked at before the answer, so the size text is given no matter how the agent reports a
  // transfer that the callback stopped.
  if (too_large) return std::unexpected(std::string(too_large_text));
  if (!answer) return std::unexpected(answer.error().detail);
  fetched.status = answer->status;
  return fetched;
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text, so a replacement that contains `from` is not
  // replaced again. `from` must not be empty, or the loop would not end.
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

// What the service's JSON body says of the release, or why it does not describe one.
std::expected<UpdateDescription, std::string> describe(const std::string& body, std::string_view public_key) {
  // Metadata is one flat object: containers nested deeper are dropped as they are read (and the
  // metadata refused), so a reply of brackets costs no tree.
  bool too_deep = false;
  const nlohmann::json::parser_callback_t depth_limit = [&](int depth, nlohmann::json::parse_event_t event,
                                                            nlohmann::json&) {
    const bool opens = event == nlohmann::json::parse_event_t::object_start ||
                       event == nlohmann::json::parse_event_t::array_start;
    // The flag stays set once raised, so each later event is refused too. A container with 16
    // others around it is still accepted; one with 17 raises the flag.
    if (opens && depth > kMaxMetadataDepth) too_deep = true;
    return !too_deep;
  };
  // With exceptions off, a syntax error yields a discarded value instead of a throw.
  auto metadata = nlohmann::json::parse(body, depth_limit, /*allow_exceptions=*/false);
  // Comes before the discarded test, since dropping containers can discard the result and would
  // then be reported as invalid JSON.
  if (too_deep)
    return std::unexpected(fmt::format("the update metadata nests deeper than {} levels", kMaxMetadataDepth));
  if (metadata.is_discarded()) return std::unexpected(std::string("the update metadata is not valid JSON"));
  if (!metadata.is_object()) return std::unexpected(std::string("the update metadata is not a JSON object"));
  UpdateDescription description;
  // Only the fields copied below are required here. A missing `target` or `arch` gets through and
  // is caught by validate_update_metadata.
  for (const char* key : {"version", "url", "signature"}) {
    const auto found = metadata.find(key);
    if (found == metadata.end() || !found->is_string())
      return std::unexpected(fmt::format("the update metadata has no `{}` string", key));
  }
  description.installed_version = std::string(base::version());
  description.version = metadata["version"].get<std::string>();
  // The installed version and the target come from this build and not from the reply; the reply's
  // own `target` stays in the raw metadata to be compared later.
  description.target = std::string(kUpdateTarget);
  description.artifact_url = metadata["url"].get<std::string>();
  description.signature = metadata["signature"].get<std::string>();
  // A null counts as absent for `notes` and `pub_date`; another type is an error.
  if (const auto notes = metadata.find("notes"); notes != metadata.end() && !notes->is_null()) {
    if (!notes->is_string())
      return std::unexpected(std::string("the update metadata `notes` is not a string"));
    description.notes = notes->get<std::string>();
  }
  if (const auto date = metadata.find("pub_date"); date != metadata.end() && !date->is_null()) {
    const auto parsed =
        date->is_string() ? parse_offset_date_time(date->get_ref<const std::string&>()) : std::nullopt;
    if (!parsed)
      return std::unexpected(std::string("the update metadata `pub_date` is not an RFC 3339 date"));
    description.date = *parsed;
  }
  // Moved last, because the lookups above still read from `metadata`.
  description.raw_metadata = std::move(metadata);
  description.public_key = std::string(public_key);
  return description;
}

}  // namespace

// There are three outcomes: an error text, an empty optional when the service has no update, or a
// description. The description still has to pass validate_update_metadata.
std::expected<std::optional<UpdateDescription>, std::string> build_update_check(std::string_view public_key) {
  const std::string endpoint =
      fmt::format("https://{}/v1/updates/{{{{target}}}}/{{{{arch}}}}/{{{{current_version}}}}", update_host());
  std::unique_ptr<CURLU, UrlDeleter> parsed(curl_url());
  if (!parsed)
    return std::unexpected(fmt::format("The compiled update endpoint is invalid: {}", "out of memory"));
  // Checks the template before the placeholders are filled in, which keeps a malformed endpoint
  // apart from a request that fails.
  if (const CURLUcode code = curl_url_set(parsed.get(), CURLUPART_URL, endpoint.c_str(), 0);
      code != CURLUE_OK)
    return std::unexpected(
        fmt::format("The compiled update endpoint is invalid: {}", curl_url_strerror(code)));

  std::string url = replace_all(endpoint, "{{target}}", kUpdateTarget);
  url = replace_all(std::move(url), "{{arch}}", kUpdateArch);
  url = replace_all(std::move(url), "{{current_version}}", base::version());
  auto fetched = fetch(url, "application/json", kUpdateTimeout, kMaxMetadataBytes,
                       "the update metadata is larger than 1 MiB");
  if (!fetched) return std::unexpected(fmt::format(kCheckFailed, fetched.error()));
  // Status 204 means no update. It has to be tested before the 2xx range, which would let it
  // through to the parser with an empty body.
  if (fetched->status == 204) return std::nullopt;
  if (fetched->status < 200 || fetched->status > 299) {
    return std::unexpected(fmt::format(
        kCheckFailed,
        fmt::format("the update service answered with status: {}", status_text(fetched->status))));
  }
  auto description = describe(fetched->body, public_key);
  if (!description) return std::unexpected(fmt::format(kCheckFailed, description.error()));
  return std::optional<UpdateDescription>(std::move(*description));
}

// Does not repeat the metadata rules, so the caller is expected to have applied them to the
// description. The whole archive is held in memory, up to the size cap.
std::expected<std::string, DownloadFailure> download_and_verify(const UpdateDescription& description) {
  auto fetched = fetch(description.artifact_url, "application/octet-stream", description.timeout,
                       kMaxArchiveBytes, "the answer is larger than 1 GiB");
  // The flag in the failure is false when the transfer or the status failed and true when the
  // bytes arrived but did not verify, so callers can tell the two apart.
  if (!fetched) return std::unexpected(DownloadFailure{false, fetched.error()});
  if (fetched->status < 200 || fetched->status > 299) {
    return std::unexpected(DownloadFailure{
        false, fmt::format("Download request failed with status: {}", status_text(fetched->status))});
  }
  // Runs over the complete body, after the status test, so an error page is reported by its status
  // and not as a bad signature.
  if (auto verified = verify_minisign(description.public_key, description.signature, fetched->body);
      !verified)
    return std::unexpected(DownloadFailure{true, verified.error()});
  // The explicit move matters: the body is a member of `fetched`, so a plain return would copy the
  // whole archive.
  return std::move(fetched->body);
}

}  // namespace kelvanto::app::update_channel
