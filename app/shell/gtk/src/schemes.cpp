/*
 * Answers WebKit's requests for the two custom schemes, "kelvanto" for pages and "asset" for
 * files. register_schemes marks both schemes on the context and attaches one handler to each. The
 * page handler looks the path up through PageLookup, while the asset handler passes the address
 * and any Range header to shell::serve_asset. Answers held in memory leave through finish, and an
 * answer with a file descriptor is streamed from it.
 */
#include "schemes.hpp"

#include <fmt/format.h>
#include <gio/gunixinputstream.h>

#include <string>

#include "kelvanto/shell/app_config.hpp"
#include "kelvanto/shell/asset_request.hpp"

namespace kelvanto::shell_gtk {
namespace {

// Borrows `body`: the stream takes its own reference, so callers still release theirs. The byte
// count is passed along as the stream length.
void finish(WebKitURISchemeRequest* request, int status, GBytes* body, const char* mime,
            const std::vector<std::pair<std::string, std::string>>& headers) {
  GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(body)));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
  webkit_uri_scheme_response_set_content_type(response, mime);
  SoupMessageHeaders* soup_headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : headers)
    soup_message_headers_append(soup_headers, name.c_str(), value.c_str());
  // The response takes ownership of the headers here, so they are not released below, unlike the
  // response and the stream.
  webkit_uri_scheme_response_set_http_headers(response, soup_headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

// g_bytes_new accepts null with a size of 0, which gives finish a valid empty body.
void finish_empty(WebKitURISchemeRequest* request, int status,
                  const std::vector<std::pair<std::string, std::string>>& headers = {}) {
  GBytes* empty = g_bytes_new(nullptr, 0);
  finish(request, status, empty, "text/plain", headers);
  g_bytes_unref(empty);
}

void on_page_request(WebKitURISchemeRequest* request, gpointer data) {
  const auto* pages = static_cast<const PageLookup*>(data);
  const std::string uri = webkit_uri_scheme_request_get_uri(request);
  // Built without `+` and without reassignment: GCC 12 misreads both here as out-of-bounds copies.
  const std::string prefix = fmt::format("{}/", kPageOrigin);
  // The prefix ends in a slash, so an address whose host merely begins with the page origin's host
  // does not match.
  if (!uri.starts_with(prefix)) return finish_empty(request, 404);
  const char* requested = webkit_uri_scheme_request_get_path(request);
  // A null or empty path is looked up as "/", so PageLookup is not handed an empty path.
  const std::string path = requested != nullptr && *requested != '\0' ? requested : "/";
  auto file = (*pages)(path);
  if (!file) return finish_empty(request, 404);
  // g_bytes_new copies the bytes, so the response does not depend on `file`, which ends with this
  // function.
  GBytes* body = g_bytes_new(file->bytes.data(), file->bytes.size());
  finish(request, 200, body, file->mime.c_str(),
         {{"Content-Security-Policy", std::string(shell::kContentSecurityPolicy)}});
  g_bytes_unref(body);
}

void on_asset_request(WebKitURISchemeRequest* request, gpointer /*data*/) {
  // Stays empty when the request has no Range header, so serve_asset can tell that apart from a
  // header with an empty value. The view points into the request's own headers and is used only
  // while the request is alive.
  std::optional<std::string_view> range;
  if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request)) {
    if (const char* value = soup_message_headers_get_one(headers, "Range")) range = value;
  }
  auto answer = shell::serve_asset(webkit_uri_scheme_request_get_uri(request), range);
  // A negative descriptor means the answer is already in `body`, with its own status, type and
  // headers.
  if (answer.fd < 0) {
    GBytes* body = g_bytes_new(answer.body.data(), answer.body.size());
    finish(request, answer.status, body, answer.mime.c_str(), answer.headers);
    g_bytes_unref(body);
    return;
  }
  // The whole file streams from disk rather than through memory.
  GInputStream* stream = g_unix_input_stream_new(answer.fd, TRUE);
  // The TRUE above hands the descriptor to the stream, which closes it, so it must not be closed
  // here as well.
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(answer.length));
  webkit_uri_scheme_response_set_content_type(response, answer.mime.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : answer.headers)
    soup_message_headers_append(headers, name.c_str(), value.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

}  // namespace

void register_schemes(WebKitWebContext* context, const PageLookup* pages) {
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  for (const char* scheme : {"kelvanto", "asset"}) {
    // Secure, so local storage and the clipboard work; CORS-enabled, so module scripts load.
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);
  }
  // The cast only fits the untyped data pointer; on_page_request turns it back to const. The null
  // destroy callback means that the context does not free `pages`.
  webkit_web_context_register_uri_scheme(context, "kelvanto", on_page_request, const_cast<PageLookup*>(pages),
                                         nullptr);
  webkit_web_context_register_uri_scheme(context, "asset", on_asset_request, nullptr, nullptr);
}

}  // namespace kelvanto::shell_gtk
