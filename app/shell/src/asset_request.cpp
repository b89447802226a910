/*
 * Turns an asset URI into a file answer: the URI is decoded to an absolute path, the path is
 * checked both before and after symbolic links are resolved, and the range decides which bytes go
 * out. A whole-file answer hands its open descriptor to the caller, who has to close it; a partial
 * answer is read into the body and its descriptor is closed here. The status tells failures apart:
 * 403 for a bad URI or a path out of scope, 404 for a file that cannot be resolved or opened, 416
 * for a range without bytes, 500 for a short read.
 */
#include "kelvanto/shell/asset_request.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstdlib>

#include "kelvanto/base/file_read.hpp"
#include "kelvanto/shell/app_config.hpp"

namespace kelvanto::shell {
namespace {

constexpr std::string_view kAssetPrefix = "asset://localhost/";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// from_chars stops at the first character it cannot use, so the end check makes "12x" fail instead
// of reading as 12. Signs, blanks and values beyond 64 bits fail too.
std::optional<std::uint64_t> parse_number(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<std::string> asset_uri_path(std::string_view uri) {
  if (!uri.starts_with(kAssetPrefix)) return std::nullopt;
  std::string_view encoded = uri.substr(kAssetPrefix.size());
  // Cut before decoding, so that an encoded %3F or %23 stays part of the file name.
  encoded = encoded.substr(0, encoded.find_first_of("?#"));
  std::string path;
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    if (encoded[i] != '%') {
      path += encoded[i];
      continue;
    }
    // Both digits must be there: in "a%2" the percent sign is at 1 and the size is 3, so 1 + 2 >=
    // 3 refuses it.
    if (i + 2 >= encoded.size()) return std::nullopt;
    const int high = hex_value(encoded[i + 1]);
    const int low = hex_value(encoded[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    const char c = static_cast<char>(high * 16 + low);
    if (c == '\0') return std::nullopt;
    path += c;
    i += 2;
  }
  if (path.empty() || path.front() != '/') return std::nullopt;
  return path;
}

// A range that cannot be parsed, runs backwards or lists several parts is ignored and gets the
// whole file with 200; 416 is kept for readable ranges that match no byte. Unless size is 0,
// max_chunk must be at least 1.
RangeAnswer answer_range(std::optional<std::string_view> range, std::uint64_t size, std::uint64_t max_chunk) {
  const RangeAnswer whole{200, 0, size, ""};
  if (!range || !range->starts_with("bytes=")) return whole;
  const auto spec = range->substr(6);
  const auto dash = spec.find('-');
  if (dash == std::string_view::npos || spec.find(',') != std::string_view::npos) return whole;
  const auto first_text = spec.substr(0, dash);
  const auto last_text = spec.substr(dash + 1);

  std::uint64_t first = 0;
  std::uint64_t last = 0;
  if (first_text.empty()) {  // the final N bytes
    const auto suffix = parse_number(last_text);
    if (!suffix) return whole;
    if (*suffix == 0 || size == 0) return {416, 0, 0, fmt::format("bytes */{}", size)};
    // A suffix longer than the file is cut to it: with size 1000, "-200" gives 800-999 and "-5000"
    // gives 0-999.
    first = size - std::min(*suffix, size);
    last = size - 1;
  } else {
    const auto parsed_first = parse_number(first_text);
    if (!parsed_first) return whole;
    first = *parsed_first;
    if (last_text.empty()) {
      last = size == 0 ? 0 : size - 1;
    } else {
      const auto parsed_last = parse_number(last_text);
      if (!parsed_last || *parsed_last < first) return whole;
      // For an empty file size - 1 would wrap round. The 0 used instead never goes out, because
      // the check below then answers 416.
      last = std::min(*parsed_last, size == 0 ? 0 : size - 1);
    }
    if (first >= size) return {416, 0, 0, fmt::format("bytes */{}", size)};
  }
  // With 20 MiB of file and a chunk of 8 MiB, "bytes=0-" becomes "bytes 0-8388607/20971520", which
  // tells the player how much is left to ask for.
  last = std::min(last, first + max_chunk - 1);
  return {206, first, last - first + 1, fmt::format("bytes {}-{}/{}", first, last, size)};
}

namespace {
// A range answer never holds more than this; players ask again for the rest.
constexpr std::uint64_t kMaxRangeChunk = 8 * 1024 * 1024;
}  // namespace

AssetResponse serve_asset(std::string_view uri, std::optional<std::string_view> range) {
  AssetResponse response;
  const auto path = asset_uri_path(uri);
  response.status = 403;
  if (!path || !asset_path_in_scope(*path)) return response;
  char resolved[PATH_MAX];
  response.status = 404;
  if (!::realpath(path->c_str(), resolved)) return response;
  response.status = 403;
  // A link can have a name in scope and a target outside it, so the resolved path is checked
  // again, and it is the one opened.
  if (!asset_path_in_scope(resolved)) return response;

  // A FIFO or a device under a recording's name is not found, never waited on.
  const auto opened = base::open_regular_file(resolved);
  struct stat info {};
  response.status = 404;
  if (!opened) return response;
  const int fd = *opened;
  if (::fstat(fd, &info) != 0) {
    ::close(fd);
    return response;
  }
  const auto size = static_cast<std::uint64_t>(info.st_size);
  const auto answer = answer_range(range, size, kMaxRangeChunk);
  response.status = answer.status;
  response.headers.emplace_back("Accept-Ranges", "bytes");
  if (!answer.content_range.empty()) response.headers.emplace_back("Content-Range", answer.content_range);
  if (answer.status == 416) {
    ::close(fd);
    return response;
  }
  response.mime = std::string_view(resolved).ends_with(".flac") ? "audio/flac" : "audio/wav";
  response.length = answer.length;
  if (answer.status == 200) {
    // The one return that leaves the descriptor open; from here the caller owns it.
    response.fd = fd;
    return response;
  }
  response.body.resize(answer.length);
  std::uint64_t done = 0;
  while (done < answer.length) {
    const auto got = ::pread(fd, response.body.data() + done, answer.length - done,
                             static_cast<off_t>(answer.first + done));
    // A read may bring fewer bytes than asked, so the loop goes on from done. It stops at an error
    // or at the end of the file, as when the file shrank after its size was taken.
    if (got <= 0) break;
    done += static_cast<std::uint64_t>(got);
  }
  ::close(fd);
  if (done != answer.length) return AssetResponse{500};
  return response;
}

}  // namespace kelvanto::shell
