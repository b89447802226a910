/*
 * Runs `Vault::open` against real temporary folders and checks both the returned handle and what
 * is left on disk. An open either creates `.kelvanto/vault.json` or reads the one already there,
 * and the `vault_id` in it names the index folder under the index root. The refusal tests
 * therefore plant an identity file first and then check that the index root was never created.
 * Each test has its own `TempFolder`, so no state passes between them.
 */
#include <gtest/gtest.h>

#include <regex>

#include "kelvanto/base/json.hpp"
#include "kelvanto/vault/vault.hpp"
#include "kelvanto/vault/vault_layout.hpp"
#include "vault_test_support.hpp"

namespace kelvanto::vault {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempFolder;
using testing::write_file;

// Starts with a comma because it continues an object whose `vault_id` was just written. These
// fields are well formed, which leaves the id as the only reason for a refusal.
constexpr const char* kVaultInfoTail = R"(, "schema_version": 1, "created_at": "2025-03-05T14:07:09Z"})";

TEST(VaultOpen, EmptyFolderGetsSkeletonAndIdentity) {
  TempFolder folder;
  // Neither `notes` nor `vault` exists yet, so the open has to create the parents too.
  const fs::path root = folder / "notes" / "vault";
  auto vault = Vault::open(root, folder / "data");
  ASSERT_TRUE(vault) << vault.error().message();

  EXPECT_TRUE(fs::is_directory(root / ".kelvanto" / "captures"));
  EXPECT_TRUE(fs::is_directory(root / "meetings"));
  EXPECT_FALSE(fs::exists(root / "contacts"));
  EXPECT_FALSE(fs::exists(root / ".kelvanto" / "index.sqlite"));

  const std::string text = read_file(root / ".kelvanto" / "vault.json");
  // `regex_match` must cover the whole text, so key order, indentation and the lack of a final
  // newline are all pinned. The id is a ULID: 26 base-32 characters without I, L, O and U. They
  // could carry 130 bits for a 128-bit value, hence a first character of at most 7.
  EXPECT_TRUE(
      std::regex_match(text, std::regex(R"(\{\n  "vault_id": "[0-7][0-9A-HJKMNP-TV-Z]{25}",\n)"
                                        R"(  "schema_version": 1,\n  "created_at": "[0-9T:.-]+Z"\n\})")))
      << text;
  EXPECT_EQ((*vault)->root(), root);
  EXPECT_EQ((*vault)->index_path(), folder / "data" / "index" / (*vault)->info().vault_id / "index.sqlite");
  EXPECT_TRUE(fs::is_regular_file((*vault)->index_path()));
}

TEST(VaultOpen, SecondOpenKeepsIdentityAndIndexFolder) {
  TempFolder folder;
  auto first = Vault::open(folder / "v", folder / "data");
  ASSERT_TRUE(first);
  const std::string text = read_file(folder / "v" / ".kelvanto" / "vault.json");
  // The text comparison alone would miss a rewrite with identical bytes; the modification time can
  // reveal one.
  const auto written = fs::last_write_time(folder / "v" / ".kelvanto" / "vault.json");
  auto second = Vault::open(folder / "v", folder / "data");
  ASSERT_TRUE(second);
  EXPECT_EQ((*second)->info(), (*first)->info());
  EXPECT_EQ((*second)->index_path(), (*first)->index_path());
  EXPECT_EQ(read_file(folder / "v" / ".kelvanto" / "vault.json"), text);
  EXPECT_EQ(fs::last_write_time(folder / "v" / ".kelvanto" / "vault.json"), written);
}

TEST(VaultOpen, WithoutIndexRootTheIndexStaysInTheVault) {
  TempFolder folder;
  auto vault = Vault::open(folder / "v", std::nullopt);
  ASSERT_TRUE(vault);
  EXPECT_EQ((*vault)->index_path(), folder / "v" / ".kelvanto" / "index.sqlite");
  EXPECT_TRUE(fs::is_regular_file((*vault)->index_path()));
}

TEST(VaultOpen, RegularFileAsRootIsIo) {
  TempFolder folder;
  write_file(folder / "file", "x");
  auto vault = Vault::open(folder / "file", folder / "data");
  ASSERT_FALSE(vault);
  EXPECT_EQ(vault.error().kind(), VaultError::Kind::Io);
}

TEST(VaultOpen, SchemaVersionTwoIsRefusedZeroOpens) {
  TempFolder folder;
  const std::string id = "01JNR5K0QG9Z8X7W6V5T4S3R2Q";
  write_file(folder / "v" / ".kelvanto" / "vault.json",
             R"({"vault_id": ")" + id + R"(", "schema_version": 2, "created_at": "2025-03-05T14:07:09Z"})");
  auto refused = Vault::open(folder / "v", folder / "data");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "vault was created by a newer Kelvanto (schema 2, max known 1)");
  // The version check has to come before any index work, so a refused vault leaves no index root
  // behind.
  EXPECT_FALSE(fs::exists(folder / "data"));

  write_file(folder / "v" / ".kelvanto" / "vault.json",
             R"({"vault_id": ")" + id + R"(", "schema_version": 0, "created_at": "2025-03-05T14:07:09Z"})");
  auto opened = Vault::open(folder / "v", folder / "data");
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ((*opened)->info().schema_version, 0u);
}

// An identity file from a synced folder must not steer the index outside the index root.
TEST(VaultOpen, CraftedVaultIdCreatesNothingOutsideTheIndexRoot) {
  TempFolder folder;
  std::string crafted = R"({"vault_id": "../../escaped")";
  crafted.append(kVaultInfoTail);
  write_file(folder / "v" / ".kelvanto" / "vault.json", crafted);
  auto vault = Vault::open(folder / "v", folder / "data" / "app");
  ASSERT_FALSE(vault);
  EXPECT_EQ(vault.error().kind(), VaultError::Kind::Json);
  EXPECT_FALSE(fs::exists(folder / "escaped"));
  // Under `<index root>/index/<vault_id>`, this id would resolve to `data/escaped`, outside
  // `data/app`. The absence of `data` covers that path.
  EXPECT_FALSE(fs::exists(folder / "data"));
}

TEST(VaultOpen, HandlesOnOneFolderShareNoteLocks) {
  TempFolder folder;
  auto first = Vault::open(folder / "v", folder / "data");
  // The same folder under a second path: locks must follow the folder, not the spelling of its
  // path.
  fs::create_directory_symlink(folder / "v", folder / "link");
  auto second = Vault::open(folder / "link", folder / "data");
  auto other = Vault::open(folder / "w", folder / "data");
  ASSERT_TRUE(first && second && other);

  const auto lock = (*first)->note_lock("01JNR5K0QG9Z8X7W6V5T4S3R2Q");
  EXPECT_EQ((*second)->note_lock("01JNR5K0QG9Z8X7W6V5T4S3R2Q"), lock);
  EXPECT_NE((*other)->note_lock("01JNR5K0QG9Z8X7W6V5T4S3R2Q"), lock);
  EXPECT_EQ((*first)->note_lock("01JNR5K0QG9Z8X7W6V5T4S3R2Q"), lock);
  // Three requests for one id through two handles leave a single entry, and the request through
  // `other` is not counted here.
  EXPECT_EQ((*first)->note_locks().size(), 1u);
}

}  // namespace
}  // namespace kelvanto::vault
