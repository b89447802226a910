/*
 * Tests how a file name in a note is resolved against the note's own folder. The plain form just
 * joins the paths, while the checked form also follows links and gives nothing when the result
 * lies outside the vault.
 */
#include "kelvanto/vault/beside_note.hpp"

#include <gtest/gtest.h>

#include "files_test_support.hpp"

namespace kelvanto::vault {
namespace {

namespace fs = std::filesystem;
using testing::TempFolder;
using testing::write_file;

TEST(ResolveBesideNote, JoinsNamesAgainstTheNotesFolder) {
  struct Case {
    const char* note;
    const char* name;
    const char* expected;
  };
  // One leading "./" is dropped, so "././a" keeps the second, and an absolute name replaces the
  // folder.
  for (const Case& c :
       {Case{"meetings/x.md", "./x/audio.flac", "/v/meetings/x/audio.flac"},
        Case{"meetings/x.md", "audio.flac", "/v/meetings/audio.flac"},
        Case{"meetings/x.md", "./audio.flac", "/v/meetings/audio.flac"},
        Case{"x.md", "audio.flac", "/v/audio.flac"}, Case{"meetings/x.md", "././a", "/v/meetings/./a"},
        Case{"meetings/x.md", ".", "/v/meetings/."}, Case{"meetings/x.md", "/etc/passwd", "/etc/passwd"}}) {
    EXPECT_EQ(resolve_beside_note("/v", c.note, c.name), fs::path(c.expected)) << c.note << " + " << c.name;
  }
}

TEST(ResolveBesideNote, CheckedFormRefusesWhatLeavesTheVault) {
  TempFolder folder;
  // Canonical, so that the expected paths still match when the temporary folder is itself reached
  // through a link.
  const fs::path root = fs::canonical(folder.path()) / "vault";
  write_file(root / "meetings" / "x" / "audio.flac", "a");
  write_file(folder.path() / "outside" / "secret.json", "{}");
  fs::create_directory_symlink(folder.path() / "outside", root / "meetings" / "x" / "link");

  EXPECT_EQ(resolve_beside_note_checked(root, "meetings/x.md", "./x/audio.flac"),
            root / "meetings" / "x" / "audio.flac");
  // A file that does not exist yet still resolves, as long as it stays inside.
  EXPECT_EQ(resolve_beside_note_checked(root, "meetings/x.md", "./x/missing.json"),
            root / "meetings" / "x" / "missing.json");
  // The third name looks as if it stays inside, but its link leads out of the vault.
  for (const char* escaping : {"../../outside/secret.json", "/etc/passwd", "./x/link/secret.json", "../.."}) {
    EXPECT_EQ(resolve_beside_note_checked(root, "meetings/x.md", escaping), std::nullopt) << escaping;
  }
  EXPECT_EQ(resolve_beside_note_checked(root, "/etc/x.md", "passwd"), std::nullopt);
  // The root has to exist for the check.
  EXPECT_EQ(resolve_beside_note_checked(folder.path() / "no-such-vault", "x.md", "a"), std::nullopt);
}

}  // namespace
}  // namespace kelvanto::vault
