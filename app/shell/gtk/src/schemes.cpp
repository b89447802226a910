#include "schemes.hpp"

#include <fcntl.h>
#include <gio/gunixinputstream.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string>

#include "asset_request.hpp"
#include "kelvanto/shell/app_config.hpp"

namespace kelvanto::shell_gtk {
namespace {

// A range answer never holds more than this; players ask again for the rest.
constexpr std::uint64_t kMaxRangeChunk = 8 * 1024 * 1024;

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
  webkit_uri_scheme_response_set_http_headers(response, soup_headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

void finish_empty(WebKitURISchemeRequest* request, int status,
                  const std::vector<std::pair<std::string, std::string>>& headers = {}) {
  GBytes* empty = g_bytes_new(nullptr, 0);
  finish(request, status, empty, "text/plain", headers);
  g_bytes_unref(empty);
}

void on_page_request(WebKitURISchemeRequest* request, gpointer data) {
  const auto* pages = static_cast<const PageLookup*>(data);
  const std::string uri = webkit_uri_scheme_request_get_uri(request);
  const std::string prefix = std::string(kPageOrigin) + "/";
  if (!uri.starts_with(prefix)) return finish_empty(request, 404);
  std::string path = webkit_uri_scheme_request_get_path(request);
  if (path.empty()) path = "/";
  auto file = (*pages)(path);
  if (!file) return finish_empty(request, 404);
  GBytes* body = g_bytes_new(file->bytes.data(), file->bytes.size());
  finish(request, 200, body, file->mime.c_str(),
         {{"Content-Security-Policy", std::string(shell::kContentSecurityPolicy)}});
  g_bytes_unref(body);
}

std::string asset_mime(const std::string& path) {
  return path.ends_with(".flac") ? "audio/flac" : "audio/wav";
}

void on_asset_request(WebKitURISchemeRequest* request, gpointer /*data*/) {
  const auto path = asset_uri_path(webkit_uri_scheme_request_get_uri(request));
  if (!path || !shell::asset_path_in_scope(*path)) return finish_empty(request, 403);
  // The scope holds for the file itself too: a link named x.flac must not reach another kind of file.
  char resolved[PATH_MAX];
  if (!::realpath(path->c_str(), resolved)) return finish_empty(request, 404);
  if (!shell::asset_path_in_scope(resolved)) return finish_empty(request, 403);

  const int fd = ::open(resolved, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  struct stat info {};
  if (fd < 0 || ::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    if (fd >= 0) ::close(fd);
    return finish_empty(request, 404);
  }
  std::optional<std::string_view> range;
  if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request)) {
    if (const char* value = soup_message_headers_get_one(headers, "Range")) range = value;
  }
  const auto size = static_cast<std::uint64_t>(info.st_size);
  const auto answer = answer_range(range, size, kMaxRangeChunk);
  const std::string mime = asset_mime(resolved);
  if (answer.status == 416) {
    ::close(fd);
    return finish_empty(request, 416, {{"Content-Range", answer.content_range}, {"Accept-Ranges", "bytes"}});
  }
  if (answer.status == 200) {
    // The whole file streams from disk rather than through memory.
    GInputStream* stream = g_unix_input_stream_new(fd, TRUE);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
    webkit_uri_scheme_response_set_content_type(response, mime.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Accept-Ranges", "bytes");
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    return;
  }
  std::string bytes(answer.length, '\0');
  std::uint64_t done = 0;
  while (done < answer.length) {
    const auto got =
        ::pread(fd, bytes.data() + done, answer.length - done, static_cast<off_t>(answer.first + done));
    if (got <= 0) break;
    done += static_cast<std::uint64_t>(got);
  }
  ::close(fd);
  if (done != answer.length) return finish_empty(request, 500);
  GBytes* body = g_bytes_new(bytes.data(), bytes.size());
  finish(request, 206, body, mime.c_str(),
         {{"Content-Range", answer.content_range}, {"Accept-Ranges", "bytes"}});
  g_bytes_unref(body);
}

}  // namespace

void register_schemes(WebKitWebContext* context, const PageLookup* pages) {
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  for (const char* scheme : {"kelvanto", "asset"}) {
    // Secure, so local storage and the clipboard work; CORS-enabled, so module scripts load.
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);
  }
  webkit_web_context_register_uri_scheme(context, "kelvanto", on_page_request, const_cast<PageLookup*>(pages),
                                         nullptr);
  webkit_web_context_register_uri_scheme(context, "asset", on_asset_request, nullptr, nullptr);
}

}  // namespace kelvanto::shell_gtk
