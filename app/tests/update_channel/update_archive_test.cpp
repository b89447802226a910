// The release archive unpacked from memory into a staging folder under the entry rules.
#include "kelvanto/app/update_channel/update_archive.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "kelvanto/app/update_channel/bundle_files.hpp"
#include "kelvanto/base/temp_dir.hpp"
#include "update_fixtures.hpp"

namespace kelvanto::app::update_channel {
namespace {

namespace fs = std::filesystem;
using testing::Entry;
using testing::file;
using testing::folder;
using testing::make_archive;
using testing::small_bundle;

// Keeps the staging folder two levels below the temporary folder, so an entry that climbs out of
// it still lands where the test can find it.
class UpdateArchiveTest : public ::testing::Test {
 protected:
  fs::path staging() const { return dir.path() / "install" / ".kelvanto-update-test00"; }
  void SetUp() override { fs::create_directories(staging()); }

  // Every path under the temp folder other than the staging folder's own content.
  std::vector<std::string> outside_staging() const {
    std::vector<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(dir.path())) {
      const auto& path = entry.path();
      // The slash at the end of the prefix matters: without it a sibling whose name merely begins
      // like the staging folder would pass as its content.
      if (path != dir.path() / "install" && path != staging() &&
          !path.string().starts_with(staging().string() + "/"))
        found.push_back(path.string());
    }
    // The absolute entry aims outside the temporary folder, where the walk above cannot see it.
    if (fs::exists("/tmp/kelvanto-escaped")) found.push_back("/tmp/kelvanto-escaped");
    return found;
  }

  base::TempDir dir;
};

TEST_F(UpdateArchiveTest, UnpacksFilesAndFoldersWithTheirModesAndTimes) {
  auto entries = small_bundle("0.2.0");
  entries.push_back(file("Kelvanto.app/Contents/MacOS/helper", "suid", 04755));
  // The same path again with other content and mode: the later entry must replace both.
  entries.push_back(file("Kelvanto.app/Contents/MacOS/helper", "second copy wins", 06750));
  // No folder entry for "deep" is added here, so the unpacker has to create the parent itself.
  entries.push_back(file("Kelvanto.app/Contents/Resources/deep/x.txt", "implicit parents"));
  entries.push_back(folder("Kelvanto.app/Contents/ro", 0555));
  ASSERT_TRUE(unpack_update_archive(make_archive(entries), staging()).has_value());

  const auto bundle = staging() / "Kelvanto.app";
  EXPECT_EQ(testing::slurp(bundle / "Contents/MacOS/helper"), "second copy wins");
  struct stat info {};
  ASSERT_EQ(::stat((bundle / "Contents/MacOS/helper").c_str(), &info), 0);
  // The mode comes from the second entry: 06750 without the two special bits, 06000, leaves 0750.
  EXPECT_EQ(info.st_mode & 07777, 0750U) << "set-user-ID and set-group-ID dropped";
  // A fixed time in the past, so it can only come from the archive and not from the moment of
  // unpacking.
  EXPECT_EQ(info.st_mtime, 1'700'000'000);
  ASSERT_EQ(::stat((bundle / "Contents/ro").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0555U);
  EXPECT_EQ(testing::slurp(bundle / "Contents/Resources/deep/x.txt"), "implicit parents");
  EXPECT_TRUE(verify_staged_bundle_version(bundle, "0.2.0").has_value());
  remove_tree(staging());
  EXPECT_FALSE(fs::exists(staging()));
}

// Each archive has to fail with its own message and leave nothing outside the staging folder. The
// message also fixes the order of the checks: a link below Other/ is reported as a wrong root, not
// as a link, so the path is judged before the type.
TEST_F(UpdateArchiveTest, HostileArchivesAreRefusedAndNothingLandsOutside) {
  const std::string root = "The signed update archive must contain exactly one Kelvanto.app root.";
  const std::string special = "The signed update archive contains a link or special filesystem entry.";
  const std::string missing = "The signed update archive does not contain Kelvanto.app.";
  // Adds one bad entry to a bundle that is otherwise complete, so that entry alone can be the
  // reason for the refusal.
  auto with = [](Entry extra) {
    auto entries = small_bundle("0.2.0");
    entries.push_back(std::move(extra));
    return make_archive(entries);
  };
  auto prefixed = small_bundle("0.2.0");
  for (auto& entry : prefixed) entry.path = "./" + entry.path;
  const std::string gzip = make_archive(small_bundle("0.2.0"));
  // An empty message means that only the common beginning of the error is compared, as for the
  // truncated and garbage input, where the rest of the text is left open.
  struct Case {
    const char* name;
    std::string archive;
    std::string message;
  };
  const std::vector<Case> cases{
      {"symlink", with({"Kelvanto.app/Contents/link", AE_IFLNK, 0777, {}, "MacOS/kelvanto"}), special},
      {"hard link",
       with({"Kelvanto.app/Contents/hard", AE_IFREG, 0644, {}, "Kelvanto.app/Contents/Info.plist"}), special},
      {"fifo", with({"Kelvanto.app/Contents/fifo", AE_IFIFO, 0644, {}, {}}), special},
      {"device", with({"Kelvanto.app/Contents/dev", AE_IFCHR, 0644, {}, {}}), special},
      {"dot-slash prefix", make_archive(prefixed), root},
      {"second root", with(file("Other.app/x", "x")), root},
      {"dot-dot", with(file("Kelvanto.app/../../escaped", "x")), root},
      {"absolute", with(file("/tmp/kelvanto-escaped", "x")), root},
      {"hidden name", with(file("Kelvanto.app/.hidden", "x")), root},
      {"root order before type", with({"Other/link", AE_IFLNK, 0777, {}, "/etc"}), root},
      {"plain-file root", make_archive({file("Kelvanto.app", "not a folder")}), missing},
      {"empty", make_archive({}), missing},
      {"not gzip", make_archive(small_bundle("0.2.0"), /*gzip=*/false),
       "The signed update archive is invalid: not a gzip stream"},
      {"truncated", gzip.substr(0, gzip.size() / 2), ""},
      {"garbage", "this is not an archive", ""},
  };
  for (const auto& c : cases) {
    const auto result = unpack_update_archive(c.archive, staging());
    ASSERT_FALSE(result.has_value()) << c.name;
    if (c.message.empty())
      EXPECT_TRUE(result.error().starts_with("The signed update archive is invalid: "))
          << c.name << ": " << result.error();
    else
      EXPECT_EQ(result.error(), c.message) << c.name;
    EXPECT_EQ(outside_staging(), std::vector<std::string>{}) << c.name;
    // A refused archive may have unpacked some entries before the bad one, so each case starts
    // again with an empty staging folder.
    remove_tree(staging());
    fs::create_directories(staging());
  }
}

}  // namespace
}  // namespace kelvanto::app::update_channel
