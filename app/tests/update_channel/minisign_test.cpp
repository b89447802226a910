// Signatures made by Debian's minisign program against our verifier.
#include "kelvanto/app/update_channel/minisign.hpp"

#include <gtest/gtest.h>

#include "kelvanto/base/temp_dir.hpp"
#include "update_fixtures.hpp"

namespace kelvanto::app::update_channel {
namespace {

using testing::base64_of;
using testing::SigningKey;

// The verifier gets the public key, the encoded signature and the signed bytes, and each refusal
// below changes just one of the three.
TEST(Minisign, AcceptsPrehashedAndLegacySignaturesOfTheRightKeyOnly) {
  base::TempDir dir;
  const auto key = SigningKey::make(dir.path(), "current");
  const auto stranger = SigningKey::make(dir.path(), "stranger");
  const std::string release = "release bytes\n";
  const std::string prehashed = key.sign(release);
  EXPECT_TRUE(verify_minisign(key.public_text, prehashed, release).has_value());
  EXPECT_TRUE(verify_minisign(key.public_text, key.sign(release, /*legacy=*/true), release).has_value());

  EXPECT_EQ(verify_minisign(key.public_text, prehashed, release + "x").error(),
            "the signature does not verify");
  // A foreign key gets its own message, so it can be told apart from altered data.
  EXPECT_EQ(verify_minisign(stranger.public_text, prehashed, release).error(),
            "the signature was made with a different key");
  EXPECT_FALSE(verify_minisign(key.public_text, "not base64!", release).has_value());
  EXPECT_FALSE(verify_minisign("", prehashed, release).has_value());

  // A trusted comment changed after signing breaks the global signature.
  std::string file = testing::slurp(dir.path() / "to-sign.minisig");
  // Both texts are 16 characters long and only the case differs. The signature over the release
  // stays intact, so only the second one, which also covers the trusted comment, can fail. The
  // file is encoded again because the verifier expects base64.
  file.replace(file.find("Kelvanto release"), 16, "Kelvanto RELEASE");
  EXPECT_EQ(verify_minisign(key.public_text, base64_of(file), release).error(),
            "the trusted comment signature does not verify");
}

}  // namespace
}  // namespace kelvanto::app::update_channel
