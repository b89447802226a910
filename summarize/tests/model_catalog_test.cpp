/*
 * Pins the built-in model table and the way two environment variables steer it.
 * KELVANTO_SUMMARIZE_ROLLBACK picks the row, and KELVANTO_SUMMARIZE_MODEL can replace that row's
 * file with another path. The tests change the variables of the whole process, so the fixture
 * clears both around each test and gives each its own temporary folder.
 */
#include "kelvanto/summarize/model_catalog.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>

#include "kelvanto/base/sha256.hpp"
#include "kelvanto/base/temp_dir.hpp"

namespace kelvanto::summarize {
namespace {

namespace fs = std::filesystem;

class ModelCatalogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("KELVANTO_SUMMARIZE_ROLLBACK");
    ::unsetenv("KELVANTO_SUMMARIZE_MODEL");
  }
  // Runs after a failed assertion as well, so no setting leaks into the next test.
  void TearDown() override { SetUp(); }
  // Four bytes are enough, because these tests look up files without loading a model. The
  // temporary stream closes the file before the function returns.
  static void touch(const fs::path& path) { std::ofstream(path) << "gguf"; }
  base::TempDir dir;
};

TEST_F(ModelCatalogTest, RowsInOrder) {
  // Fatal on a mismatch, since the fixed indexes below rely on three rows.
  ASSERT_EQ(kSummarizerModelCatalog.size(), 3u);
  EXPECT_EQ(kSummarizerModelCatalog[0].id, "gemma-4-e2b-it-ud-q4_k_xl");
  EXPECT_EQ(kSummarizerModelCatalog[1].file_name, "Qwen3-4B-Instruct-2507-Q4_K_M.gguf");
  EXPECT_EQ(kSummarizerModelCatalog[2].url,
            "https://huggingface.co/unsloth/Qwen3.5-4B-GGUF/resolve/e87f176479d0855a907a41277aca2f8ee7a09523/"
            "Qwen3.5-4B-Q4_K_M.gguf");
  for (const auto& row : kSummarizerModelCatalog) {
    EXPECT_EQ(row.label, "Meeting summaries");
    EXPECT_EQ(row.override_env, "KELVANTO_SUMMARIZE_MODEL");
    EXPECT_TRUE(row.url.starts_with(kModelHost));
  }
}

TEST_F(ModelCatalogTest, RollbackSelection) {
  struct Case {
    const char* value;
    std::string_view id;
  };
  // Unset, blank, "0", "false" in any case and invalid UTF-8 keep the third row; "gemma" in any
  // case picks the first; other text picks the second. Matching does not trim, so "gemma " and "
  // 0" count as other text.
  const Case cases[] = {
      {nullptr, "qwen3.5-4b-q4_k_m"},
      {"", "qwen3.5-4b-q4_k_m"},
      {"  ", "qwen3.5-4b-q4_k_m"},
      {"0", "qwen3.5-4b-q4_k_m"},
      {"FALSE", "qwen3.5-4b-q4_k_m"},
      {"false", "qwen3.5-4b-q4_k_m"},
      {"GEMMA", "gemma-4-e2b-it-ud-q4_k_xl"},
      {"gEmMa", "gemma-4-e2b-it-ud-q4_k_xl"},
      {"gemma ", "qwen3-4b-instruct-2507-q4_k_m"},
      {" 0", "qwen3-4b-instruct-2507-q4_k_m"},
      {"1", "qwen3-4b-instruct-2507-q4_k_m"},
      {"yes", "qwen3-4b-instruct-2507-q4_k_m"},
      {"\xff", "qwen3.5-4b-q4_k_m"},
  };
  for (const auto& c : cases) {
    if (c.value) {
      ::setenv("KELVANTO_SUMMARIZE_ROLLBACK", c.value, 1);
    } else {
      ::unsetenv("KELVANTO_SUMMARIZE_ROLLBACK");
    }
    EXPECT_EQ(select_summarizer_model().id, c.id) << (c.value ? c.value : "(unset)");
  }
}

TEST_F(ModelCatalogTest, ModelFileResolution) {
  const fs::path models = dir.path() / "models";
  fs::create_directories(models);
  // Another row's file does not count.
  touch(models / "gemma-4-E2B-it-UD-Q4_K_XL.gguf");
  // No rollback is set, so the third row is selected and its file is still absent.
  EXPECT_EQ(resolve_summarizer_model_path(models), std::nullopt);
  touch(models / "Qwen3.5-4B-Q4_K_M.gguf");
  EXPECT_EQ(resolve_summarizer_model_path(models), models / "Qwen3.5-4B-Q4_K_M.gguf");

  // An override counts only when it names an existing regular file (links followed).
  ::setenv("KELVANTO_SUMMARIZE_MODEL", models.c_str(), 1);
  // The override names a folder, so it is passed over and the row's own file is used.
  EXPECT_EQ(resolve_summarizer_model_path(models), models / "Qwen3.5-4B-Q4_K_M.gguf");
  ::setenv("KELVANTO_SUMMARIZE_MODEL", (dir.path() / "missing.gguf").c_str(), 1);
  EXPECT_EQ(resolve_summarizer_model_path(models), models / "Qwen3.5-4B-Q4_K_M.gguf");
  const fs::path custom = dir.path() / "custom.bin";
  touch(custom);
  fs::create_symlink(custom, dir.path() / "link.bin");
  ::setenv("KELVANTO_SUMMARIZE_MODEL", (dir.path() / "link.bin").c_str(), 1);
  // The link's own path comes back, not its target.
  EXPECT_EQ(resolve_summarizer_model_path(models), dir.path() / "link.bin");
  // A usable override wins even when the models folder does not exist.
  EXPECT_EQ(resolve_summarizer_model_path(dir.path() / "nowhere"), dir.path() / "link.bin");

  ::setenv("KELVANTO_SUMMARIZE_ROLLBACK", "gemma", 1);
  ::unsetenv("KELVANTO_SUMMARIZE_MODEL");
  // The file that did not count at the start is found once its row is selected.
  EXPECT_EQ(resolve_summarizer_model_path(models), models / "gemma-4-E2B-it-UD-Q4_K_XL.gguf");
}

TEST_F(ModelCatalogTest, HexLower) {
  base::Sha256Digest digest{};
  // The bytes wrap at 256: index 7 gives 264, stored as 8 and printed "08", which also shows that
  // leading zeros are kept.
  for (std::size_t i = 0; i < digest.size(); ++i) digest[i] = static_cast<std::uint8_t>(i * 37 + 5);
  EXPECT_EQ(hex_lower(digest), "052a4f7499bee3082d52779cc1e60b30557a9fc4e90e33587da2c7ec11365b80");
  EXPECT_EQ(hex_lower(base::Sha256Digest{}), std::string(64, '0'));
}

}  // namespace
}  // namespace kelvanto::summarize
