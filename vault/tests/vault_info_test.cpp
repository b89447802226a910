/*
 * Checks the small file that gives a vault its identity, first as text and then on disk. Rendering
 * and parsing must mirror each other, and the parser turns malformed text into a Json error. The
 * on-disk tests share a fixture with a temporary folder, a settable clock and a fixed id, and go
 * through one load call that creates the file if it is missing and otherwise returns what is
 * there. The rule behind them is that an identity, once written, stays: later opens, simultaneous
 * opens and unreadable files must not replace it.
 */
#include "kelvanto/vault/vault_info.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "kelvanto/base/clock.hpp"
#include "kelvanto/vault/vault_layout.hpp"
#include "vault_test_support.hpp"

namespace kelvanto::vault {
namespace {

using testing::read_file;
using testing::TempFolder;
using testing::write_file;

// A well-formed ULID of 26 characters; the parser rejects ids that are not ULIDs.
constexpr const char* kId = "01JNR5K0QG9Z8X7W6V5T4S3R2Q";

TEST(VaultInfo, RendersPrettyWithoutFinalNewlineAndReadsBack) {
  // The 120'000'000 nanoseconds come out as the three digits .120 after the second.
  const VaultInfo info{kId, 1, base::UtcInstant{1741183629, 120'000'000}};
  const std::string text = render_vault_info(info);
  EXPECT_EQ(text, std::string("{\n  \"vault_id\": \"") + kId +
                      "\",\n  \"schema_version\": 1,\n  \"created_at\": \"2025-03-05T14:07:09.120Z\"\n}");
  EXPECT_EQ(parse_vault_info(text), info);
}

TEST(VaultInfo, ReadsOffsetsAndIgnoresOtherKeys) {
  // 15:07:09 at +01:00 is 14:07:09 UTC, which is how it is printed below. Schema version 0 parses
  // too.
  auto info = parse_vault_info(std::string(R"({"extra": [1], "vault_id": ")") + kId +
                               R"(", "schema_version": 0, "created_at": "2025-03-05T15:07:09+01:00"})");
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(info->schema_version, 0u);
  EXPECT_EQ(base::format_rfc3339(info->created_at), "2025-03-05T14:07:09Z");
}

TEST(VaultInfo, MalformedFilesAreJsonErrors) {
  // Starts with a comma and ends with the closing brace, so a case only has to supply the opening
  // brace and the vault_id part.
  const std::string good_tail = R"(, "schema_version": 1, "created_at": "2025-03-05T14:07:09Z"})";
  // In the duplicate case the second value "x" is no ULID either, yet the repeated key is what
  // gets reported. The "../../escape" case shows that an id shaped like a path is refused while
  // parsing, before a caller can use it.
  const struct {
    std::string text;
    std::string message;
  } cases[] = {
      {"{", "json: EOF while parsing an object at line 1 column 1"},
      {R"({"schema_version": 1, "created_at": "2025-03-05T14:07:09Z"})", "json: missing field `vault_id`"},
      {std::string(R"({"vault_id": ")") + kId + R"(", "vault_id": "x")" + good_tail,
       "json: duplicate field `vault_id`"},
      {R"({"vault_id": 5)" + good_tail, "json: invalid type: integer `5`, expected a string"},
      {R"({"vault_id": "../../escape")" + good_tail,
       "json: invalid vault_id string \"../../escape\", expected a ULID"},
      {R"({"vault_id": "")" + good_tail, "json: invalid vault_id string \"\", expected a ULID"},
      {std::string(R"({"vault_id": ")") + kId + R"(", "schema_version": 1, "created_at": "yesterday"})",
       "json: input contains invalid characters"},
  };
  for (const auto& c : cases) {
    auto info = parse_vault_info(c.text);
    ASSERT_FALSE(info) << c.text;
    EXPECT_EQ(info.error().kind(), VaultError::Kind::Json) << c.text;
    // Only the beginning is compared, which leaves room for detail after the expected text.
    EXPECT_TRUE(info.error().message().starts_with(c.message)) << info.error().message();
  }
}

class VaultInfoFile : public ::testing::Test {
 protected:
  // Makes the hidden folder up front, so the tests can put their own vault.json, or something else
  // of that name, in place before loading.
  void SetUp() override { std::filesystem::create_directories(kelvanto_dir(folder.path())); }

  std::expected<VaultInfo, VaultError> load() { return load_or_create_vault_info(folder.path(), clock, ids); }

  TempFolder folder;
  base::FakeClock clock{base::UtcInstant{1741183629, 0}};
  base::SequenceIdSource ids{std::vector<std::string>{kId}};
};

TEST_F(VaultInfoFile, CreatedOnceWhenMissingAndNeverRewritten) {
  auto created = load();
  ASSERT_TRUE(created) << created.error().message();
  EXPECT_EQ(created->vault_id, kId);
  const std::string text = read_file(vault_info_path(folder.path()));
  EXPECT_EQ(text, render_vault_info(*created));

  // Moving the clock on makes a rewrite visible: a file created again would carry a later
  // created_at and differ from the saved text.
  clock.set(base::UtcInstant{1800000000, 0});
  auto again = load();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *created);
  EXPECT_EQ(read_file(vault_info_path(folder.path())), text);
}

// Programs opening a new vault at the same moment all get the one identity that was written first.
TEST_F(VaultInfoFile, OpenersAtOnceAgreeOnOneIdentity) {
  // Every slot starts as an error, so an opener that stored nothing fails the checks below. The
  // vector has its full size before the threads start, and each thread writes only its own
  // element, so no lock is needed.
  std::vector<std::expected<VaultInfo, VaultError>> got(8, std::unexpected(VaultError::io("not run")));
  std::vector<std::thread> openers;
  for (std::size_t i = 0; i < got.size(); ++i) {
    // The index is captured by value because the loop changes it while threads run. Random ids are
    // essential: with the fixture's fixed id all openers would agree even if each had written its
    // own file.
    openers.emplace_back(
        [&, i] { got[i] = load_or_create_vault_info(folder.path(), clock, base::random_id_source()); });
  }
  for (auto& opener : openers) opener.join();
  const auto written = parse_vault_info(read_file(vault_info_path(folder.path())));
  ASSERT_TRUE(written);
  for (const auto& info : got) {
    ASSERT_TRUE(info) << info.error().message();
    EXPECT_EQ(info->vault_id, written->vault_id);
  }
  // Openers that lost the race must also clean up, so no temporary file may remain beside
  // vault.json.
  for (const auto& entry : std::filesystem::directory_iterator(kelvanto_dir(folder.path()))) {
    EXPECT_FALSE(entry.path().filename().string().ends_with(".tmp")) << entry.path();
  }
}

TEST_F(VaultInfoFile, NewerSchemaIsRefused) {
  // Apart from the version the file is valid, so the refusal can only come from schema 2 being
  // above the known maximum of 1.
  write_file(vault_info_path(folder.path()),
             std::string(R"({"vault_id": ")") + kId +
                 R"(", "schema_version": 2, "created_at": "2025-03-05T14:07:09Z"})");
  auto info = load();
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error().message(), "vault was created by a newer Kelvanto (schema 2, max known 1)");
}

// A vault.json that exists but cannot be read must never be replaced by a new identity.
TEST_F(VaultInfoFile, UnreadableFileIsIoAndLeftAlone) {
  const auto path = vault_info_path(folder.path());
  // A folder under the file's name stands for something that exists but cannot be read as a file.
  // It is removed afterwards so that the next case can use the same name.
  std::filesystem::create_directory(path);
  auto as_folder = load();
  ASSERT_FALSE(as_folder);
  EXPECT_EQ(as_folder.error().kind(), VaultError::Kind::Io);
  EXPECT_TRUE(std::filesystem::is_directory(path));
  std::filesystem::remove(path);

  // The relative target is resolved from the link's own folder, so the link points at itself.
  std::filesystem::create_symlink("vault.json", path);  // a loop: stat fails, but not with "missing"
  auto looping = load();
  ASSERT_FALSE(looping);
  EXPECT_EQ(looping.error().message(), "io: Too many levels of symbolic links (os error 40)");
  EXPECT_TRUE(std::filesystem::is_symlink(path));
  // Removes the link itself without following it, which also works for a loop.
  std::filesystem::remove(path);

  std::filesystem::create_symlink("elsewhere.json", path);  // dangling: looks missing, but is a name
  auto dangling = load();
  ASSERT_FALSE(dangling);
  EXPECT_EQ(dangling.error().kind(), VaultError::Kind::Io) << dangling.error().message();
  // If the new identity had been written through the dangling link, it would have appeared here
  // under the target's name.
  EXPECT_FALSE(std::filesystem::exists(folder.path() / ".kelvanto" / "elsewhere.json"));
}

}  // namespace
}  // namespace kelvanto::vault
