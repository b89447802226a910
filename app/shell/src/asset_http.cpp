#include "kelvanto/shell/asset_http.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <memory>

#include "kelvanto/shell/asset_request.hpp"

namespace kelvanto::shell {
namespace {

// Closes the recording once the last piece of its answer has gone out.
struct OpenFile {
  explicit OpenFile(int descriptor) : fd(descriptor) {}
  ~OpenFile() { ::close(fd); }
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  int fd;
};

}  // namespace

void answer_asset_request(std::string_view asset_uri, const httplib::Request& request,
                          httplib::Response& response) {
  auto asset = serve_asset(asset_uri, std::nullopt);
  if (asset.status != 200 || asset.fd < 0) {
    response.status = asset.status;
    return;
  }
  auto file = std::make_shared<OpenFile>(asset.fd);
  response.set_header("Accept-Ranges", "bytes");
  // The server answers a range past the end with a bogus length, which stalls players that
  // probe the end of a file; refuse it properly first.
  if (request.has_header("Range")) {
    const auto range = answer_range(request.get_header_value("Range"), asset.length, asset.length);
    if (range.status == 416) {
      response.status = 416;
      response.set_header("Content-Range", range.content_range);
      return;
    }
  }
  if (asset.length == 0) return response.set_content("", asset.mime);
  // The server asks only for the part of the file the request's range covers.
  response.set_content_provider(
      asset.length, asset.mime, [file](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
        std::array<char, 64 * 1024> buffer{};
        const auto got =
            ::pread(file->fd, buffer.data(), std::min(length, buffer.size()), static_cast<off_t>(offset));
        return got > 0 && sink.write(buffer.data(), static_cast<std::size_t>(got));
      });
}

}  // namespace kelvanto::shell
