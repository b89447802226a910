/*
 * Tests how a folder is judged fit for the vault, how two paths are compared and how the vault
 * root is chosen. resolve_vault_path takes KELVANTO_VAULT first, then the transcript folder from
 * the settings if it is usable, and otherwise the vault folder under the data folder; it returns
 * the reason along with the root. The environment belongs to the whole process, so the fixture
 * clears that variable before and after each test.
 */
#include "kelvanto/app/settings/vault_location.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "fake_settings_host.hpp"
#include "kelvanto/base/log.hpp"

namespace kelvanto::app::settings {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

class VaultLocation : public ::testing::Test {
 protected:
  void SetUp() override { ::unsetenv("KELVANTO_VAULT"); }
  void TearDown() override { ::unsetenv("KELVANTO_VAULT"); }
  TempDir dir;
};

TEST_F(VaultLocation, FolderCheckOutcomesAndMessages) {
  write_file(dir.path() / "file", "");
  fs::create_directory(dir.path() / "folder");
  fs::create_directory_symlink(dir.path() / "folder", dir.path() / "link");

  EXPECT_TRUE(probe_folder_writable(dir.path() / "folder").usable());
  // The check works by creating a file, which must be gone again afterwards.
  EXPECT_FALSE(fs::exists(dir.path() / "folder" / ".kelvanto-writable-probe"));
  EXPECT_TRUE(probe_folder_writable(dir.path() / "link").usable());

  const FolderCheck missing = probe_folder_writable(dir.path() / "absent");
  EXPECT_EQ(missing.kind, FolderCheckKind::missing);
  EXPECT_EQ(describe_folder_problem(missing),
            "That folder doesn't exist yet — create it first or pick another.");

  const FolderCheck file = probe_folder_writable(dir.path() / "file");
  EXPECT_EQ(file.kind, FolderCheckKind::not_a_folder);
  EXPECT_EQ(describe_folder_problem(file), "That path points to a file, not a folder.");

  // A path below a regular file fails with ENOTDIR, not ENOENT, so it counts as unusable and not
  // as missing.
  const FolderCheck below_file = probe_folder_writable(dir.path() / "file" / "sub");
  EXPECT_EQ(below_file.kind, FolderCheckKind::unusable);
  EXPECT_EQ(describe_folder_problem(below_file),
            "Kelvanto can't write to that folder (Not a directory (os error 20)).");

  // Nobody, root included, can create files in procfs.
  const FolderCheck proc = probe_folder_writable("/proc");
  EXPECT_EQ(proc.kind, FolderCheckKind::unusable);
  EXPECT_EQ(describe_folder_problem(proc).rfind("Kelvanto can't write to that folder (", 0), 0U);
}

// The probe's file name is fixed, so something may already exist under it. Here it is a link to
// another file, and the probe must fail instead of opening the target and emptying it.
TEST_F(VaultLocation, ProbeNeverTruncatesThroughALink) {
  fs::create_directory(dir.path() / "folder");
  write_file(dir.path() / "precious", "keep me");
  fs::create_symlink(dir.path() / "precious", dir.path() / "folder" / ".kelvanto-writable-probe");
  EXPECT_EQ(probe_folder_writable(dir.path() / "folder").kind, FolderCheckKind::unusable);
  EXPECT_EQ(testing::read_file(dir.path() / "precious"), "keep me");
}

TEST_F(VaultLocation, SameFolderComparison) {
  fs::create_directories(dir.path() / "a" / "b");
  fs::create_directory_symlink(dir.path() / "a", dir.path() / "alias");
  EXPECT_TRUE(is_same_folder(dir.path() / "a", dir.path() / "alias"));
  EXPECT_TRUE(is_same_folder(dir.path() / "a" / "b" / "..", dir.path() / "a"));
  EXPECT_FALSE(is_same_folder(dir.path() / "a", dir.path() / "a" / "b"));
  // Paths that don't exist are compared as text, ignoring doubled slashes, single dots and a
  // trailing slash. A double dot is not folded away there, because x might be a link leading
  // elsewhere; the existing path above can be resolved for real.
  EXPECT_TRUE(is_same_folder("/no/such//./folder/", "/no/such/folder"));
  EXPECT_FALSE(is_same_folder("/no/such/folder", "/no/such/other"));
  EXPECT_FALSE(is_same_folder("/no/such/x/..", "/no/such"));
}

TEST_F(VaultLocation, ResolutionOrder) {
  const fs::path data = dir.path() / "data";
  fs::create_directories(dir.path() / "chosen");
  write_file(dir.path() / "file", "");
  Settings settings = default_settings();

  auto resolved = resolve_vault_path(settings, data);
  EXPECT_EQ(resolved.root, data / "vault");
  EXPECT_EQ(resolved.resolution, VaultResolution::Default);

  settings.transcript_folder = dir.path() / "chosen";
  resolved = resolve_vault_path(settings, data);
  EXPECT_EQ(resolved.root, dir.path() / "chosen");
  EXPECT_EQ(resolved.resolution, VaultResolution::Custom);

  ::setenv("KELVANTO_VAULT", "", 1);
  // An empty variable counts as unset.
  EXPECT_EQ(resolve_vault_path(settings, data).resolution, VaultResolution::Custom);
  ::setenv("KELVANTO_VAULT", "/not/yet/there ", 1);
  // The override is taken exactly as given, trailing space included, and is neither checked nor
  // created.
  resolved = resolve_vault_path(settings, data);
  EXPECT_EQ(resolved.root, "/not/yet/there ");
  EXPECT_EQ(resolved.resolution, VaultResolution::EnvOverride);
  EXPECT_FALSE(fs::exists("/not/yet/there "));
  ::setenv("KELVANTO_VAULT", "/bad/\xff", 1);
  // An override that is not valid UTF-8 is passed over, and the choice falls to the settings.
  EXPECT_EQ(resolve_vault_path(settings, data).resolution, VaultResolution::Custom);
  ::unsetenv("KELVANTO_VAULT");

  for (const fs::path& unusable : {dir.path() / "file", dir.path() / "absent", fs::path("/proc")}) {
    settings.transcript_folder = unusable;
    // Created anew for each folder, so the count of one below covers a single call.
    base::log::Capture capture;
    resolved = resolve_vault_path(settings, data);
    EXPECT_EQ(resolved.root, data / "vault");
    EXPECT_EQ(resolved.resolution, VaultResolution::FallbackInvalidCustom);
    EXPECT_EQ(capture.count(base::log::Level::warn, "kelvanto_lib",
                            "settings.transcript_folder " + unusable.string() +
                                " is unusable; falling back to default vault"),
              1U);
  }
  EXPECT_EQ(resolution_name(VaultResolution::FallbackInvalidCustom), "FallbackInvalidCustom");
  EXPECT_EQ(resolution_reply_text(VaultResolution::FallbackInvalidCustom), "fallback_invalid_custom");
}

}  // namespace
}  // namespace kelvanto::app::settings
