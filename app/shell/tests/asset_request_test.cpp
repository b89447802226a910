/*
 * Checks the path from an asset URI to a response in three stages: decoding the URI to an absolute
 * path, turning a Range header into a byte span, and serving a real file. The first two stages are
 * tested on plain values. The last runs on a fixture folder made afresh for each test, with
 * `asset_uri` building the request the way the decoder expects it.
 */
#include "kelvanto/shell/asset_request.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace kelvanto::shell {
namespace {

namespace fs = std::filesystem;

std::string asset_uri(const fs::path& path) {
  std::string out = "asset://localhost/";
  // The byte must be unsigned: a negative char from a UTF-8 name would index before the start of
  // `kHex`.
  for (const unsigned char c : path.string()) {
    if (std::isalnum(c) || c == '.' || c == '-' || c == '_') {
      out += static_cast<char>(c);
    } else {
      static constexpr char kHex[] = "0123456789ABCDEF";
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

TEST(AssetUri, DecodesAbsolutePathsOnly) {
  EXPECT_EQ(asset_uri_path("asset://localhost/%2Ftmp%2Fa%20b.flac"), "/tmp/a b.flac");
  EXPECT_EQ(asset_uri_path("asset://localhost/%2Ftmp%2Fx.wav?t=1"), "/tmp/x.wav");
  // The slash after the host is only a separator, so this decodes to the relative "tmp.wav" and is
  // refused.
  EXPECT_EQ(asset_uri_path("asset://localhost/tmp.wav"), std::nullopt);
  EXPECT_EQ(asset_uri_path("asset://localhost/%2Ftmp%00.wav"), std::nullopt);
  EXPECT_EQ(asset_uri_path("asset://localhost/%2Ftmp%2"), std::nullopt);
  EXPECT_EQ(asset_uri_path("asset://other/%2Ftmp%2Fx.wav"), std::nullopt);
  EXPECT_EQ(asset_uri_path("kelvanto://localhost/%2Ftmp%2Fx.wav"), std::nullopt);
}

TEST(AssetRange, AnswersSingleRangesAndRefusesUnsatisfiableOnes) {
  struct Case {
    std::optional<std::string_view> header;
    int status;
    std::uint64_t first, length;
    std::string_view content_range;
  };
  // With a size of 1000 and a chunk of 100, "-5" means the last five bytes, 995 to 999. A start at
  // or past the end, or an empty suffix, gives 416. Several ranges, a reversed range or another
  // unit are ignored, and the whole file is answered with 200, which the chunk size does not cap.
  const Case cases[] = {
      {std::nullopt, 200, 0, 1000, ""},
      {"bytes=0-", 206, 0, 100, "bytes 0-99/1000"},  // capped at the chunk size
      {"bytes=10-19", 206, 10, 10, "bytes 10-19/1000"},
      {"bytes=990-5000", 206, 990, 10, "bytes 990-999/1000"},
      {"bytes=-5", 206, 995, 5, "bytes 995-999/1000"},
      {"bytes=1000-", 416, 0, 0, "bytes */1000"},
      {"bytes=-0", 416, 0, 0, "bytes */1000"},
      {"bytes=0-1,5-6", 200, 0, 1000, ""},
      {"bytes=9-2", 200, 0, 1000, ""},
      {"items=0-1", 200, 0, 1000, ""},
  };
  for (const auto& c : cases) {
    const auto answer = answer_range(c.header, 1000, 100);
    EXPECT_EQ(answer.status, c.status) << c.header.value_or("none");
    EXPECT_EQ(answer.first, c.first) << c.header.value_or("none");
    EXPECT_EQ(answer.length, c.length) << c.header.value_or("none");
    EXPECT_EQ(answer.content_range, c.content_range) << c.header.value_or("none");
  }
}

class ServeAsset : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "kelvanto-assets-XXXXXX").string();
    // mkdtemp writes the final name over the X characters in place, so `pattern` holds the real
    // folder afterwards.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    // Only the name and the bytes matter here, not whether they decode.
    flac_ = dir_ / "tone one.flac";
    std::string bytes = "fLaC";
    for (int i = 0; i < 4096; ++i) bytes += static_cast<char>(i * 7);
    std::ofstream(flac_, std::ios::binary) << bytes;
    text_ = dir_ / "notes.txt";
    std::ofstream(text_) << "not audio";
    // The link's name ends in .flac but its target is a .txt, so a check on the name alone would
    // let it through.
    fs::create_symlink(text_, dir_ / "disguised.flac");
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_, flac_, text_;
};

TEST_F(ServeAsset, StreamsAWholeFlacAndServesByteRanges) {
  const auto bytes = read_all(flac_);
  ASSERT_GT(bytes.size(), 100u);
  EXPECT_EQ(bytes.substr(0, 4), "fLaC");

  auto whole = serve_asset(asset_uri(flac_), std::nullopt);
  ASSERT_EQ(whole.status, 200);
  // A whole file comes back as an open descriptor that the caller must close, while a range comes
  // back as bytes in `body` with `fd` at -1.
  ASSERT_GE(whole.fd, 0);
  EXPECT_EQ(whole.mime, "audio/flac");
  EXPECT_EQ(whole.length, bytes.size());
  ::close(whole.fd);

  const auto tail = serve_asset(asset_uri(flac_), "bytes=4-99");
  ASSERT_EQ(tail.status, 206);
  // Both ends of a range are inclusive: 4 to 99 is 96 bytes.
  EXPECT_EQ(tail.body, bytes.substr(4, 96));
  EXPECT_EQ(tail.fd, -1);
  const auto header =
      std::pair<std::string, std::string>("Content-Range", "bytes 4-99/" + std::to_string(bytes.size()));
  EXPECT_NE(std::find(tail.headers.begin(), tail.headers.end(), header), tail.headers.end());

  EXPECT_EQ(serve_asset(asset_uri(flac_), "bytes=" + std::to_string(bytes.size()) + "-").status, 416);
}

TEST_F(ServeAsset, RefusesFilesOutsideTheScope) {
  EXPECT_EQ(serve_asset(asset_uri(text_), std::nullopt).status, 403);
  EXPECT_EQ(serve_asset(asset_uri(dir_ / "disguised.flac"), std::nullopt).status, 403);
  // The name is in scope here, so a file that does not exist gives 404 rather than 403.
  EXPECT_EQ(serve_asset(asset_uri(dir_ / "missing.wav"), std::nullopt).status, 404);
  EXPECT_EQ(serve_asset(asset_uri(dir_), std::nullopt).status, 403);
  EXPECT_EQ(serve_asset("asset://localhost/relative.flac", std::nullopt).status, 403);
}

}  // namespace
}  // namespace kelvanto::shell
