#include "kelvanto/diarize/model_files.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "kelvanto/base/temp_dir.hpp"

namespace kelvanto::diarize {
namespace {

void write(const std::filesystem::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

std::string read(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(ModelFiles, MissingModelsInCatalogueOrderAndOverrides) {
  base::TempDir dir;
  ::unsetenv("KELVANTO_DIARIZE_SEGMENTATION");
  ::unsetenv("KELVANTO_DIARIZE_EMBEDDING");
  auto missing = missing_diarize_models(dir.path());
  ASSERT_EQ(missing.size(), 2u);
  EXPECT_EQ(missing[0].id, "segmentation");
  EXPECT_EQ(missing[1].id, "embedding");

  write(dir / "wespeaker_en_voxceleb_resnet34.onnx", "e");
  std::filesystem::create_directory(dir / "pyannote-segmentation-3-0.onnx");  // a folder does not count
  missing = missing_diarize_models(dir.path());
  ASSERT_EQ(missing.size(), 1u);
  EXPECT_EQ(missing[0].id, "segmentation");

  write(dir / "elsewhere.onnx", "x");
  ::setenv("KELVANTO_DIARIZE_EMBEDDING", (dir / "elsewhere.onnx").c_str(), 1);
  EXPECT_EQ(resolve_model_path(dir.path(), embedding_model_spec()), dir / "elsewhere.onnx");
  ::setenv("KELVANTO_DIARIZE_EMBEDDING", (dir / "nothing.onnx").c_str(), 1);
  EXPECT_EQ(resolve_model_path(dir.path(), embedding_model_spec()),
            dir / "wespeaker_en_voxceleb_resnet34.onnx");
  ::unsetenv("KELVANTO_DIARIZE_EMBEDDING");
}

TEST(ModelFiles, HexDigest) {
  std::array<std::uint8_t, 32> digest{};
  EXPECT_EQ(hex_digest(digest), std::string(64, '0'));
  digest[0] = 0xAB;
  EXPECT_TRUE(hex_digest(digest).starts_with("ab00"));
}

TEST(ModelFiles, ArchiveMemberExtraction) {
  base::TempDir dir;
  std::filesystem::create_directories(dir / "src/sherpa-onnx-pyannote-segmentation-3-0");
  std::filesystem::create_directories(dir / "src/other");
  write(dir / "src/sherpa-onnx-pyannote-segmentation-3-0/model.onnx", "the model");
  write(dir / "src/other/model.onnx", "wrong one");
  const auto archive = dir / "seg.tar.bz2";
  // Packed by folder name, so the member paths have no leading "./".
  const std::string named = "tar -cjf " + archive.string() + " -C " + (dir / "src").string() +
                            " sherpa-onnx-pyannote-segmentation-3-0 other";
  ASSERT_EQ(std::system(named.c_str()), 0);

  const auto destination = dir / "pyannote-segmentation-3-0.onnx";
  write(destination, "old");
  ASSERT_TRUE(
      extract_archive_member(archive, "sherpa-onnx-pyannote-segmentation-3-0/model.onnx", destination));
  EXPECT_EQ(read(destination), "the model");
  EXPECT_FALSE(std::filesystem::exists(dir / "pyannote-segmentation-3-0.onnx.partial"));

  auto absent = extract_archive_member(archive, "elsewhere/model.onnx", destination);
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().message(),
            "download: archive member elsewhere/model.onnx not found in " + archive.string());

  write(dir / "broken.tar.bz2", "BZh91AY&SY not really");
  auto broken = extract_archive_member(dir / "broken.tar.bz2", "x", destination);
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().message().starts_with("download: read archive entry: "))
      << broken.error().message();
  EXPECT_EQ(extract_archive_member(dir / "none.tar.bz2", "x", destination).error().kind(),
            DiarizeError::Kind::Io);
  EXPECT_EQ(read(destination), "the model");
}

TEST(DiarizeErrorText, EveryVariant) {
  EXPECT_EQ(DiarizeError::io("disk full").message(), "io: disk full");
  EXPECT_EQ(DiarizeError::diarize("x").message(), "diarize: x");
  EXPECT_EQ(DiarizeError::model_not_found("non-utf8 embedding path").message(),
            "model not found: non-utf8 embedding path");
  EXPECT_EQ(DiarizeError::download("x").message(), "download: x");
  EXPECT_EQ(DiarizeError::cancelled().message(), "download cancelled by user");
  EXPECT_EQ(DiarizeError::hash_mismatch("a.onnx", "00", "11").message(),
            "hash mismatch for a.onnx: expected 00, got 11");
}

}  // namespace
}  // namespace kelvanto::diarize
