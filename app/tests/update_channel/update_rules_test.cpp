// The program's own judgement of a reported release, without a network.
#include "kelvanto/app/update_channel/update_rules.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "kelvanto/app/update_channel/semver.hpp"

namespace kelvanto::app::update_channel {
namespace {

using nlohmann::json;

// Every validation in these tests is given this host, and kUrl repeats it, so the two must be
// changed together or the unchanged release would count as coming from outside the origin.
constexpr std::string_view kHost = "updates.example.test";
constexpr std::string_view kUrl =
    "https://updates.example.test/v1/artifacts/1.5.0/linux/x86_64/Kelvanto-update.app.tar.gz";

// Builds an offer from 1.4.0 to 1.5.0 that passes validation as it stands. Version, target, URL
// and signature are held twice, in the fields and in `raw_metadata`, so a test that changes one
// side alone creates a disagreement between them. The architecture appears only in the metadata
// and in the URL path.
UpdateDescription release() {
  UpdateDescription d;
  d.installed_version = "1.4.0";
  d.version = "1.5.0";
  d.target = "linux";
  d.artifact_url = kUrl;
  d.signature = "c2ln";
  d.raw_metadata = {
      {"version", "1.5.0"}, {"target", "linux"}, {"arch", "x86_64"}, {"url", kUrl}, {"signature", "c2ln"}};
  return d;
}

// Sets the URL in both the description and the metadata, as the check reports it.
void with_url(UpdateDescription& d, const std::string& url) {
  d.artifact_url = url;
  d.raw_metadata["url"] = url;
}

// One way to spoil a valid release: `change` edits a fresh description in place, and `message` is
// the whole error text that must come back.
struct Case {
  const char* name;
  std::function<void(UpdateDescription&)> change;
  std::string message;
};

// The exact message shows which rule fired, so the cases also pin the order of the rules. Setting
// `d.version` to "1.3.9" alone also makes it differ from the metadata, yet the expected answer is
// "not newer": the version rules come before the metadata comparison.
TEST(UpdateRules, EachRuleGivesItsMessage) {
  const std::string not_newer = "The update was rejected because it is not newer than this installation.";
  const std::string outside = "The update artifact URL is outside the fixed production origin.";
  const std::string wrong_build = "The update artifact URL is not immutable or is bound to the wrong build.";
  const std::string mismatch =
      "The update metadata does not match its requested version, target, or architecture.";
  // Ends in a slash so that cases can append a file name. The "http" case cuts the first five
  // characters, "https", and puts "http" in front of the remaining "://...".
  const std::string base = "https://updates.example.test/v1/artifacts/1.5.0/linux/x86_64/";
  const std::vector<Case> cases{
      {"installed not semver", [](auto& d) { d.installed_version = "1.4"; },
       "The installed application version is not valid SemVer."},
      {"offered leading zero", [](auto& d) { d.version = "1.05.0"; },
       "The update version is not valid SemVer."},
      {"same version", [](auto& d) { d.version = "1.4.0"; }, not_newer},
      {"older", [](auto& d) { d.version = "1.3.9"; }, not_newer},
      {"release below its pre-release installed",
       [](auto& d) {
         // A pre-release ranks below the release it leads to, so going from 1.5.0 to 1.5.0-rc.1 is
         // a step back even though the three numbers are equal.
         d.installed_version = "1.5.0";
         d.version = "1.5.0-rc.1";
       },
       not_newer},
      {"build metadata ranks above none", [](auto& d) { d.installed_version = "1.5.0+1"; }, not_newer},
      {"numeric pre-release below alphanumeric",
       [](auto& d) {
         // In SemVer a numeric identifier ranks below one with letters, so the offered "1" is
         // older than the installed "alpha".
         d.installed_version = "1.5.0-alpha";
         d.version = "1.5.0-1";
       },
       not_newer},
      {"other target", [](auto& d) { d.target = "darwin"; },
       "The update target or architecture does not match this installation."},
      {"not an object", [](auto& d) { d.raw_metadata = json::array(); },
       "The update metadata is not a JSON object."},
      {"extra key", [](auto& d) { d.raw_metadata["sha256"] = "00"; },
       "The update metadata contains an undocumented field."},
      {"arch absent", [](auto& d) { d.raw_metadata.erase("arch"); },
       "The update metadata is missing `arch`."},
      {"arch a number", [](auto& d) { d.raw_metadata["arch"] = 1; },
       "The update metadata is missing `arch`."},
      {"version before arch",
       [](auto& d) {
         // Both keys are bad here, one absent and one null, and the message must name `version`.
         // That fixes the order in which the keys are looked at, and shows that a null value
         // counts as missing.
         d.raw_metadata.erase("arch");
         d.raw_metadata["version"] = nullptr;
       },
       "The update metadata is missing `version`."},
      {"other arch", [](auto& d) { d.raw_metadata["arch"] = "aarch64"; }, mismatch},
      {"metadata version differs", [](auto& d) { d.raw_metadata["version"] = "1.5.1"; }, mismatch},
      {"url text differs", [](auto& d) { d.raw_metadata["url"] = std::string(kUrl) + " "; }, mismatch},
      {"empty signature", [](auto& d) { d.raw_metadata["signature"] = ""; },
       "The update metadata has no artifact signature."},
      {"unparsable url", [](auto& d) { with_url(d, "https://exa mple/"); },
       "The update artifact URL is invalid."},
      {"other host",
       [=](auto& d) {
         // The path is the correct one for this build, so only the host can cause the rejection.
         with_url(d, "https://evil.test/v1/artifacts/1.5.0/linux/x86_64/Kelvanto-update.app.tar.gz");
       },
       outside},
      {"http", [=](auto& d) { with_url(d, "http" + base.substr(5) + "Kelvanto-update.app.tar.gz"); },
       outside},
      {"port 8443",
       [](auto& d) {
         // The host still matches; the explicit port alone puts the URL outside the origin.
         with_url(
             d,
             "https://updates.example.test:8443/v1/artifacts/1.5.0/linux/x86_64/Kelvanto-update.app.tar.gz");
       },
       outside},
      {"user name",
       [](auto& d) {
         with_url(
             d, "https://me@updates.example.test/v1/artifacts/1.5.0/linux/x86_64/Kelvanto-update.app.tar.gz");
       },
       outside},
      {"empty user name",
       [](auto& d) {
         // Nothing stands before the "@", but the empty part is still refused. The bare "?" and
         // "#" cases below ask for the same strictness: a delimiter counts even when nothing
         // follows it.
         with_url(d,
                  "https://@updates.example.test/v1/artifacts/1.5.0/linux/x86_64/Kelvanto-update.app.tar.gz");
       },
       outside},
      {"bare ?", [=](auto& d) { with_url(d, base + "Kelvanto-update.app.tar.gz?"); }, outside},
      {"bare #", [=](auto& d) { with_url(d, base + "Kelvanto-update.app.tar.gz#"); }, outside},
      {"query", [=](auto& d) { with_url(d, base + "Kelvanto-update.app.tar.gz?a=1"); }, outside},
      {"other version in path",
       [](auto& d) {
         // The origin is right but the path names 1.4.9 while 1.5.0 is offered, so the answer
         // moves from the origin message to the build message.
         with_url(d,
                  "https://updates.example.test/v1/artifacts/1.4.9/linux/x86_64/Kelvanto-update.app.tar.gz");
       },
       wrong_build},
      {"other file name", [=](auto& d) { with_url(d, base + "Kelvanto.tar.gz"); }, wrong_build},
      {"percent escape", [=](auto& d) { with_url(d, base + "Kelvanto-update.app.tar.g%7A"); }, wrong_build},
      {"dot segment",
       [](auto& d) {
         // Resolving "./" would turn this into the accepted path. The case therefore requires the
         // path to be judged before such tidying, or the tidying to be noticed.
         with_url(
             d, "https://updates.example.test/v1/artifacts/1.5.0/linux/x86_64/./Kelvanto-update.app.tar.gz");
       },
       wrong_build},
      {"macOS names",
       [](auto& d) {
         // A well-formed path for another platform, while the description and its metadata still
         // say linux and x86_64.
         with_url(
             d, "https://updates.example.test/v1/artifacts/1.5.0/darwin/aarch64/Kelvanto-update.app.tar.gz");
       },
       wrong_build},
  };
  // The unchanged release must pass first; otherwise the rejections below could come from the
  // shared starting point instead of from each case's change.
  ASSERT_TRUE(validate_update_metadata(release(), kHost).has_value());
  for (const auto& c : cases) {
    // A fresh copy for each case keeps one change from leaking into the next.
    auto d = release();
    c.change(d);
    const auto result = validate_update_metadata(d, kHost);
    // Stops here on an unexpected pass, because `error()` may not be read from a result that holds
    // a value.
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error(), c.message) << c.name;
  }
}

TEST(UpdateRules, NewerReleasesPassWithTheirNotesAndDate) {
  struct Newer {
    std::string installed, offered;
  };
  // Digits compare as numbers: as text, "+10" would sort before "+9" and "rc.10" before "rc.9".
  // Build metadata takes part in the order here, although SemVer precedence ignores it, and "a.1"
  // ranks above its own prefix "a". The last major number is 2^64 - 1, the largest a 64-bit
  // unsigned integer holds, so it must be read without overflow.
  for (const auto& [installed, offered] : std::vector<Newer>{{"1.4.0+1", "1.4.0+2"},
                                                             {"1.4.0+9", "1.4.0+10"},
                                                             {"1.4.0+a", "1.4.0+a.1"},
                                                             {"1.4.0-rc.9", "1.4.0-rc.10"},
                                                             {"1.4.0-rc.1", "1.4.0"},
                                                             {"1.4.0-alpha.1", "1.4.0-alpha.beta"},
                                                             {"1.4.0", "1.4.1-0"},
                                                             {"1.4.0", "18446744073709551615.0.0"}}) {
    auto d = release();
    d.installed_version = installed;
    d.version = offered;
    // The offered version has to agree in three places: the field, the metadata and the URL path
    // set next. The "+" of a build goes into the path unescaped.
    d.raw_metadata["version"] = offered;
    with_url(d, "https://updates.example.test/v1/artifacts/" + offered +
                    "/linux/x86_64/Kelvanto-update.app.tar.gz");
    const auto result = validate_update_metadata(d, kHost);
    EXPECT_TRUE(result.has_value()) << installed << " -> " << offered << ": "
                                    << (result ? std::string() : result.error());
  }
  auto d = release();
  d.notes = "Fixes";
  d.date = parse_offset_date_time("2025-03-04T09:30:00.250+02:00");
  const auto result = validate_update_metadata(d, kHost);
  ASSERT_TRUE(result.has_value());
  // The date is reshaped on the way: the hour loses its leading zero, the fraction .250 becomes
  // .25, and the offset gains seconds. The local time is not shifted to UTC.
  EXPECT_EQ(*result, (VerifiedUpdate{"1.5.0", "Fixes", "2025-03-04 9:30:00.25 +02:00:00"}));
}

TEST(UpdateRules, PublishedAtKeepsTheGivenOffset) {
  // A whole second still prints one zero after the point, whether the fraction was absent or
  // ".000". Lower-case "t" and "z" are accepted, all nine fraction digits survive, and the year
  // 0999 keeps its leading zero.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"2025-03-04T09:30:00Z", "2025-03-04 9:30:00.0 +00:00:00"},
      {"2025-03-04T19:05:09.000-05:30", "2025-03-04 19:05:09.0 -05:30:00"},
      {"0999-12-31t00:00:00.123456789z", "0999-12-31 0:00:00.123456789 +00:00:00"},
  };
  for (const auto& [text, formatted] : cases) {
    const auto date = parse_offset_date_time(text);
    ASSERT_TRUE(date.has_value()) << text;
    EXPECT_EQ(format_published_at(*date), formatted) << text;
  }
  // In turn: a day that does not exist, a date without a time, a time without an offset, and text
  // that is no date.
  for (const char* bad : {"2025-02-30T00:00:00Z", "2025-03-04", "2025-03-04T09:30:00", "yesterday"})
    EXPECT_FALSE(parse_offset_date_time(bad).has_value()) << bad;
}

TEST(UpdateRules, SameUpdateComparesMetadataAsValues) {
  auto a = release();
  auto b = release();
  a.raw_metadata["notes"] = "n";
  b.raw_metadata["notes"] = "n";
  EXPECT_TRUE(same_update(a, b));
  // The JSON library's own `==` treats 1 and 1.0 as equal, so `same_update` has to tell integers
  // from floating-point numbers itself. Signed 1 and unsigned 1 below still count as the same
  // value.
  a.raw_metadata["n"] = 1;
  b.raw_metadata["n"] = 1.0;
  EXPECT_FALSE(same_update(a, b));
  b.raw_metadata["n"] = 1U;
  EXPECT_TRUE(same_update(a, b));
  // The metadata of both sides is equal again at this point, so the signature field alone makes
  // the difference.
  b.signature = "other";
  EXPECT_FALSE(same_update(a, b));
}

}  // namespace
}  // namespace kelvanto::app::update_channel
