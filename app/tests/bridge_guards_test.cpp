// Which Host and Origin headers name the bridge, what lies inside a folder, and which Accept-Encoding and
// If-None-Match headers take the packed front end as it is.

#include "kelvanto/app/bridge/bridge_guards.hpp"

#include <gtest/gtest.h>

#include "kelvanto/app/bridge/content_negotiation.hpp"

namespace kelvanto::app {
namespace {

const BridgeAddress kBridge{"127.0.0.1", 4711};

TEST(BridgeGuards, HostAndOriginMustNameTheBridgeWithItsPort) {
  const std::vector<std::pair<std::string_view, bool>> hosts{
      {"127.0.0.1:4711", true},
      {"localhost:4711", true},
      {"LOCALHOST:4711", true},
      {"127.0.0.1", false},
      {"127.0.0.1:", false},
      {"127.0.0.1:4712", false},
      {"127.0.0.1:04711x", false},
      {"127.0.0.1:99999999999", false},
      {"127.0.0.2:4711", false},
      {"evil.example.com:4711", false},
      {"localhost.evil.example.com:4711", false},
      {"", false},
      {"[::1]:4711", false},
      {"127.0.0.1:4711:4711", false},
  };
  for (const auto& [host, named] : hosts) {
    EXPECT_EQ(host_names_bridge(host, kBridge), named) << host;
    EXPECT_EQ(origin_is_bridge(std::string("http://") + std::string(host), kBridge), named) << host;
  }
  EXPECT_TRUE(origin_is_bridge("HTTP://localhost:4711", kBridge));
  // An origin needs the http scheme, a host and nothing after the port, so even a final slash is
  // refused.
  for (const std::string_view origin :
       {"https://127.0.0.1:4711", "null", "http://", "127.0.0.1:4711", "http://127.0.0.1:4711/"}) {
    EXPECT_FALSE(origin_is_bridge(origin, kBridge)) << origin;
  }
}

// "/vault2/a.flac" begins with the text "/vault" but lies in another folder, which a plain prefix
// test would miss. A trailing slash on the folder changes nothing, and a folder is not inside
// itself.
TEST(BridgeGuards, InsideFolderComparesWholeComponents) {
  const std::vector<std::tuple<std::string_view, std::string_view, bool>> cases{
      {"/v/meetings/a.flac", "/v", true},  {"/v/a.flac", "/v/", true},     {"/v", "/v", false},
      {"/vault2/a.flac", "/vault", false}, {"/other/a.flac", "/v", false}, {"/", "/v", false},
  };
  for (const auto& [file, folder, inside] : cases) {
    EXPECT_EQ(inside_folder(file, folder), inside) << file << " in " << folder;
  }
}

TEST(ContentNegotiation, BrotliUnlessAbsentOrRefused) {
  const std::vector<std::pair<std::string_view, bool>> headers{
      {"gzip, deflate, br, zstd", true}, {"br", true},      {" BR ;q=0.5", true},   {"br;q=0.001", true},
      {"br;q=1, gzip;q=0", true},        {"br;q=0", false}, {"br; q=0.000", false}, {"gzip, br;Q=0.", false},
      {"gzip, deflate", false},          {"brotli", false}, {"xbr", false},         {"", false},
  };
  for (const auto& [header, taken] : headers) EXPECT_EQ(accepts_brotli(header), taken) << header;
}

// The tag is compared with its quotes, so the bare text does not match. A W/ prefix is ignored,
// and one match anywhere in the list is enough.
TEST(ContentNegotiation, IfNoneMatchNamesTheTagOrAnything) {
  constexpr std::string_view kTag = "\"0123abcd-10\"";
  const std::vector<std::pair<std::string_view, bool>> headers{
      {"\"0123abcd-10\"", true},
      {"\"other\", W/\"0123abcd-10\"", true},
      {" * ", true},
      {"\"0123abcd-11\"", false},
      {"0123abcd-10", false},
      {"", false},
  };
  for (const auto& [header, current] : headers) EXPECT_EQ(etag_matches(header, kTag), current) << header;
  EXPECT_FALSE(etag_matches("\"\"", ""));
}

}  // namespace
}  // namespace kelvanto::app
