#include "asset_proxy.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "kelvanto_test_paths.hpp"

namespace kelvanto::shell_gtk {
namespace {

namespace fs = std::filesystem;

TEST(ProxiedAssetUri, NeedsTheAssetHostAndTheToken) {
  // The host and the token segment are removed, and the file path stays percent-encoded.
  EXPECT_EQ(proxied_asset_uri("http://asset.localhost/t0k/%2Ftmp%2Fa.flac", "asset.localhost", "t0k"),
            "asset://localhost/%2Ftmp%2Fa.flac");
  EXPECT_EQ(proxied_asset_uri("http://asset.localhost/bad/%2Ftmp%2Fa.flac", "asset.localhost", "t0k"),
            std::nullopt);
  // Here the slash after the token is encoded, so "t0k" is not a segment of its own.
  EXPECT_EQ(proxied_asset_uri("http://asset.localhost/t0k%2Ftmp%2Fa.flac", "asset.localhost", "t0k"),
            std::nullopt);
  // An address without scheme and host is refused even with the right host argument and token.
  EXPECT_EQ(proxied_asset_uri("/t0k/%2Ftmp%2Fa.flac", "asset.localhost", "t0k"), std::nullopt);
  // Both hosts agree here, but agreement is not enough: the host must be asset.localhost.
  EXPECT_EQ(proxied_asset_uri("http://example.com/t0k/%2Ftmp%2Fa.flac", "example.com", "t0k"), std::nullopt);
  // The host in the address and the host passed beside it must match.
  EXPECT_EQ(proxied_asset_uri("http://asset.localhost/t0k/%2Ftmp%2Fa.flac", "example.com", "t0k"),
            std::nullopt);
  // An empty token is refused although it equals the empty segment in the address.
  EXPECT_EQ(proxied_asset_uri("http://asset.localhost//%2Ftmp%2Fa.flac", "asset.localhost", ""),
            std::nullopt);
}

class AssetProxyServing : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path dir = fs::path(KELVANTO_SHELL_ARTIFACTS) / "proxy";
    fs::create_directories(dir);
    flac_ = dir / "tone.flac";
    const auto command = "sox -q -n -r 16000 -c 1 -b 16 '" + flac_.string() + "' synth 1 sine 440";
    ASSERT_EQ(std::system(command.c_str()), 0) << "sox is needed (scripts/install-deps.sh)";
    text_ = dir / "notes.txt";
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // proxy starts.
    std::ofstream(text_) << "not audio";
    proxy_ = AssetProxy::start();
    ASSERT_TRUE(proxy_);
  }

  // A request as WebKit sends it to its proxy: the whole address in the request line.
  httplib::Result get(const std::string& target, httplib::Headers headers = {}) {
    // The port is whatever follows the last colon: a proxy address ending in ":41234" gives 41234.
    const auto port = std::stoi(proxy_->proxy_uri().substr(proxy_->proxy_uri().rfind(':') + 1));
    httplib::Client client("127.0.0.1", port);
    headers.emplace("Host", "asset.localhost");
    return client.Get(target, headers);
  }

  // Encodes slashes only, so "/tmp/a.flac" becomes "%2Ftmp%2Fa.flac". Other special characters in
  // the artifact path would pass through unchanged.
  std::string asset_url(const fs::path& path, const std::string& token) {
    std::string encoded;
    for (const char c : path.string()) encoded += c == '/' ? std::string("%2F") : std::string(1, c);
    return "http://asset.localhost/" + token + "/" + encoded;
  }

  fs::path flac_, text_;
  std::unique_ptr<AssetProxy> proxy_;
};

TEST_F(AssetProxyServing, ServesRecordingsWholeAndByRange) {
  std::ifstream in(flac_, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  const std::string flac = bytes.str();

  const auto whole = get(asset_url(flac_, proxy_->token()));
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->status, 200);
  EXPECT_EQ(whole->get_header_value("Content-Type"), "audio/flac");
  EXPECT_EQ(whole->get_header_value("Accept-Ranges"), "bytes");
  EXPECT_EQ(whole->body, flac);

  const auto part = get(asset_url(flac_, proxy_->token()), {{"Range", "bytes=4-99"}});
  ASSERT_TRUE(part);
  EXPECT_EQ(part->status, 206);
  EXPECT_EQ(part->get_header_value("Content-Range"), "bytes 4-99/" + std::to_string(flac.size()));
  // Both ends of a byte range are included, so 4-99 is 99 - 4 + 1 = 96 bytes.
  EXPECT_EQ(part->body, flac.substr(4, 96));
}

TEST_F(AssetProxyServing, RefusesOtherFilesTokensAndHosts) {
  // The text file exists and the token is right, so the 403 comes from the file itself; the
  // missing FLAC below gives 404 instead.
  const auto text = get(asset_url(text_, proxy_->token()));
  ASSERT_TRUE(text);
  EXPECT_EQ(text->status, 403);
  const auto missing = get(asset_url(flac_.parent_path() / "missing.flac", proxy_->token()));
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  // Zeros of the same length make a token that differs in content but not in size.
  const auto guessed = get(asset_url(flac_, std::string(proxy_->token().size(), '0')));
  ASSERT_TRUE(guessed);
  EXPECT_EQ(guessed->status, 403);
  const auto elsewhere = get("http://example.com/");
  ASSERT_TRUE(elsewhere);
  EXPECT_EQ(elsewhere->status, 403);
  const auto direct = get("/" + proxy_->token() + "/" + asset_url(flac_, "").substr(24));
  ASSERT_TRUE(direct);
  EXPECT_EQ(direct->status, 403);
}

}  // namespace
}  // namespace kelvanto::shell_gtk
