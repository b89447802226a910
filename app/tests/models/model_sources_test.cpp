// Every catalogue row ships the published file's revision-pinned address and digest, so a user
// with a network gets real, verified models.

#include <gtest/gtest.h>

#include <regex>

#include "kelvanto/diarize/model_files.hpp"
#include "kelvanto/summarize/model_catalog.hpp"
#include "kelvanto/transcriber/model_catalog.hpp"

namespace kelvanto::app {
namespace {

// Compares the speech, diarization, summarizer and embedding catalogue rows with tables of
// expected files written out here, so changing an address, digest or size on one side alone fails.
// A single test walks the catalogues in turn, takes address, digest and size either from a row's
// fields or through a source object, and passes them with the expected row to one shared check.
// Most tables are paired with their catalogue by position, the fast English one by file name.
// Nothing is downloaded: only strings and numbers are compared.
struct Published {
  std::string file;
  std::string url;
  std::string sha256;
  std::uint32_t size_mb;  // the size shown to the user
};

// The digest is optional because the speech lookups can answer with none. A missing one stops this
// helper before the dereference, and as ASSERT returns only from the function it stands in, the
// caller's loop still goes on to the next row.
void expect_pinned(const Published& want, std::string_view url, std::optional<std::string_view> sha256,
                   std::uint32_t size_mb) {
  // The same lines run for many rows, so the file name is attached to each failure to tell which
  // row broke.
  SCOPED_TRACE(want.file);
  EXPECT_EQ(url, want.url);
  ASSERT_TRUE(sha256.has_value());
  EXPECT_EQ(*sha256, want.sha256);
  // Equality alone would pass if table and catalogue held the same malformed text. This also
  // demands exactly 64 lowercase hex digits, the length of a SHA-256 (256 bits at 4 bits a digit).
  EXPECT_TRUE(std::regex_match(std::string(*sha256), std::regex("[0-9a-f]{64}")));
  // Hub addresses name a revision, never a branch whose files can be replaced.
  if (url.starts_with("https://huggingface.co/")) {
    // A full Git commit id has 40 hex digits, so "/resolve/main/" or a shortened id fails here.
    // The release addresses on the other host skip this check.
    EXPECT_TRUE(std::regex_search(std::string(url), std::regex("/resolve/[0-9a-f]{40}/")));
  }
  EXPECT_EQ(size_mb, want.size_mb);
}

TEST(ModelSourcesTest, EveryRowCarriesThePublishedFile) {
  const std::string whisper =
      "https://huggingface.co/ggerganov/whisper.cpp/resolve/5359861c739e955e79d9a303bcbc70fb988958b1/";
  // The order of these rows matters: row i is compared with catalogue row i, so reordering the
  // catalogue means reordering this table.
  const std::vector<Published> speech{
      {"ggml-small.bin", whisper + "ggml-small.bin",
       "1be3a9b2063867b937e64e2ec7483364a79917e157fa98c5d94b5c1fffea987b", 466},
      {"ggml-large-v3-turbo.bin", whisper + "ggml-large-v3-turbo.bin",
       "1fc70f774d38eb169993ac391eea357ef47c88757ef72ee5943879b7e8e2bc69", 1550},
      {"ggml-large-v3-turbo-q5_0.bin", whisper + "ggml-large-v3-turbo-q5_0.bin",
       "394221709cd5ad1f40c46e6031ca61bce88931e6e088c188294c6d5a55ffa7e2", 548},
      {"ggml-base.bin", whisper + "ggml-base.bin",
       "60ed5bc3dd14eea856493d334349b405782ddcaf0028d4b5df4088345fba2efe", 142},
      {"ggml-base.en.bin", whisper + "ggml-base.en.bin",
       "a03779c86df3323075f5e796cb2ce5029f00ec8869eee3fdfb897afe36c6d002", 142},
      {"ggml-tiny.en.bin", whisper + "ggml-tiny.en.bin",
       "921e4cf8686fdd993dcd081a5da5b6c365bfde1162e72b08d75ac75289920b1f", 75},
      {"ggml-tiny.bin", whisper + "ggml-tiny.bin",
       "be07e048e1e599ad46341c8d2a135645097a538221678b7acdd1b1919c6e1b21", 75},
  };
  const transcriber::WhisperModelSource source;
  // Stops the test on a mismatch, because the loop indexes the catalogue by this table's length: a
  // shorter catalogue would be read past its end, and a longer one would leave rows unchecked.
  ASSERT_EQ(transcriber::whisper_catalog().size(), speech.size());
  for (std::size_t i = 0; i < speech.size(); ++i) {
    const auto& entry = transcriber::whisper_catalog()[i];
    EXPECT_EQ(entry.file, speech[i].file);
    // Held in a local so that the view made from it stays valid for the whole check.
    const auto digest = transcriber::whisper_expected_digest(source, entry);
    expect_pinned(speech[i], transcriber::whisper_download_url(source, entry),
                  digest ? std::optional<std::string_view>(*digest) : std::nullopt, entry.size_mb);
  }

  // The fast English engine's files, held to their published byte counts.
  const std::string parakeet =
      "https://huggingface.co/ggml-org/parakeet-GGUF/resolve/35156454d1a39de06863303dd209fd2bed6ee079/";
  // Turns bytes into units of 2^20, rounding up: adding 2^20 - 1 before the shift lifts any
  // remainder to the next unit. 355615679 bytes are 339 full units and a rest, which gives 340.
  const auto mb_of = [](std::uint64_t bytes) {
    return static_cast<std::uint32_t>((bytes + (1 << 20) - 1) >> 20);
  };
  const std::vector<Published> fast_english{
      {"ggml-parakeet-tdt-0.6b-v3-f16.bin", parakeet + "ggml-parakeet-tdt-0.6b-v3-f16.bin",
       "833bffc9513b2cae867ee9e51633cfd11e4d51aaa5597c8ac02159385a2b426f", mb_of(1255897319)},
      {"ggml-parakeet-tdt-0.6b-v3-q8_0.bin", parakeet + "ggml-parakeet-tdt-0.6b-v3-q8_0.bin",
       "4d64e9e96c2792186d072fde0034df0ad670cf680a2f53069052ead827fd600e", mb_of(668757119)},
      {"ggml-parakeet-tdt-0.6b-v3-q4_0.bin", parakeet + "ggml-parakeet-tdt-0.6b-v3-q4_0.bin",
       "aa7fe2f5fb47d863ca23e8b1d490632d63a2599f515268b6d6bd656158dad45e", mb_of(355615679)},
  };
  const transcriber::FastEnglishModelSource fast_source;
  for (const auto& want : fast_english) {
    // Looked up by file name, so the order of the fast English rows is free. The pointer stays
    // null when no row matches.
    const transcriber::FastEnglishModelEntry* entry = nullptr;
    for (const auto& row : transcriber::fast_english_catalog())
      if (row.file == want.file) entry = &row;
    // The entry is dereferenced below, so a missing row has to end the test here, naming the file.
    ASSERT_NE(entry, nullptr) << want.file;
    const auto digest = transcriber::fast_english_expected_digest(fast_source, *entry);
    expect_pinned(want, transcriber::fast_english_download_url(fast_source, *entry),
                  digest ? std::optional<std::string_view>(*digest) : std::nullopt, entry->size_mb);
  }
  // Version 2 has no publication in the engine's format: its row carries no digest.
  const auto* v2 = transcriber::fast_english_catalog_entry("parakeet-tdt-0.6b-v2");
  ASSERT_NE(v2, nullptr);
  EXPECT_FALSE(transcriber::fast_english_expected_digest(fast_source, *v2));
  // Three published rows and the one without a digest make 4. A further catalogue row fails here
  // until it gets an expectation.
  EXPECT_EQ(transcriber::fast_english_catalog().size(), fast_english.size() + 1);

  const std::string releases = "https://github.com/k2-fsa/sherpa-onnx/releases/download/";
  // The first address ends in an archive while its row is named after the .onnx file, so file name
  // and address are checked apart from each other.
  const std::vector<Published> diarization{
      {"pyannote-segmentation-3-0.onnx",
       releases + "speaker-segmentation-models/sherpa-onnx-pyannote-segmentation-3-0.tar.bz2",
       "24615ee884c897d9d2ba09bb4d30da6bb1b15e685065962db5b02e76e4996488", 7},
      {"wespeaker_en_voxceleb_resnet34.onnx",
       releases + "speaker-recongition-models/wespeaker_en_voxceleb_resnet34.onnx",
       "5ef208a9da1453335308a6b6f4e6dfbd7e183a38b604de0a57664f45d257fe94", 26},
  };
  for (std::size_t i = 0; i < diarization.size(); ++i) {
    const auto& spec = diarize::diarize_model_catalog()[i];
    EXPECT_EQ(spec.file_name, diarization[i].file);
    expect_pinned(diarization[i], spec.url, spec.sha256, spec.size_mb);
  }

  const std::string hub = "https://huggingface.co/";
  // Each of these files comes from its own repository, so every row spells out its revision
  // instead of sharing a prefix as the speech tables do.
  const std::vector<Published> summarizer{
      {"gemma-4-E2B-it-UD-Q4_K_XL.gguf",
       hub + "unsloth/gemma-4-E2B-it-GGUF/resolve/0314792d7f1f7e229411f620751375812bb9faf2/"
             "gemma-4-E2B-it-UD-Q4_K_XL.gguf",
       "b52f438017efaec5debf1c0d8be690571e212a07c312f1102bbce927258cfc32", 3037},
      {"Qwen3-4B-Instruct-2507-Q4_K_M.gguf",
       hub + "unsloth/Qwen3-4B-Instruct-2507-GGUF/resolve/a06e946bb6b655725eafa393f4a9745d460374c9/"
             "Qwen3-4B-Instruct-2507-Q4_K_M.gguf",
       "3605803b982cb64aead44f6c1b2ae36e3acdb41d8e46c8a94c6533bc4c67e597", 2381},
      {"Qwen3.5-4B-Q4_K_M.gguf",
       hub +
           "unsloth/Qwen3.5-4B-GGUF/resolve/e87f176479d0855a907a41277aca2f8ee7a09523/Qwen3.5-4B-Q4_K_M.gguf",
       "00fe7986ff5f6b463e62455821146049db6f9313603938a70800d1fb69ef11a4", 2613},
  };
  for (std::size_t i = 0; i < summarizer.size(); ++i) {
    const auto& entry = summarize::kSummarizerModelCatalog[i];
    EXPECT_EQ(entry.file_name, summarizer[i].file);
    // The size is compared exactly, whatever the field's name suggests: 3037 matches only 3037.
    expect_pinned(summarizer[i], entry.url, entry.sha256, entry.approx_size_mb);
  }

  // The embedding model is a single constant rather than a list, so its expected row is built in
  // place and lives until the call returns.
  const auto& embedding = summarize::kEmbeddingModel;
  expect_pinned({"Qwen3-Embedding-0.6B-f16.gguf",
                 hub + "Qwen/Qwen3-Embedding-0.6B-GGUF/resolve/370f27d7550e0def9b39c1f16d3fbaa13aa67728/"
                       "Qwen3-Embedding-0.6B-f16.gguf",
                 "421a27e58d165478cc7acb984a688c2aa41404968b0203e7cd743ece44c54340", 1142},
                embedding.url, embedding.sha256, embedding.approx_size_mb);
}

}  // namespace
}  // namespace kelvanto::app
