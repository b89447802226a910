/*
 * Holds the table of downloadable language models and the embedding model, and decides which
 * summarizer file is used. resolve_summarizer_model_path() tries the file named by the environment
 * first, then asks select_summarizer_model() for a row and looks for that row's file in the models
 * directory. The environment is read again on each call, so nothing is cached between them.
 */
#include "kelvanto/summarize/model_catalog.hpp"

#include <cstdlib>

#include "kelvanto/base/unicode.hpp"

namespace kelvanto::summarize {
namespace {

constexpr std::string_view kLabel = "Meeting summaries";

}  // namespace

// Addresses pinned to a revision and the published files' digests: settings of the build.
const std::array<SummarizerModelEntry, 3> kSummarizerModelCatalog{{
    {"gemma-4-e2b-it-ud-q4_k_xl", kLabel, "gemma-4-E2B-it-UD-Q4_K_XL.gguf",
     "https://huggingface.co/unsloth/gemma-4-E2B-it-GGUF/resolve/0314792d7f1f7e229411f620751375812bb9faf2/"
     "gemma-4-E2B-it-UD-Q4_K_XL.gguf",
     kSummarizeModelVariable, "b52f438017efaec5debf1c0d8be690571e212a07c312f1102bbce927258cfc32", 3037},
    {"qwen3-4b-instruct-2507-q4_k_m", kLabel, "Qwen3-4B-Instruct-2507-Q4_K_M.gguf",
     "https://huggingface.co/unsloth/Qwen3-4B-Instruct-2507-GGUF/resolve/"
     "a06e946bb6b655725eafa393f4a9745d460374c9/"
     "Qwen3-4B-Instruct-2507-Q4_K_M.gguf",
     kSummarizeModelVariable, "3605803b982cb64aead44f6c1b2ae36e3acdb41d8e46c8a94c6533bc4c67e597", 2381},
    {"qwen3.5-4b-q4_k_m", kLabel, "Qwen3.5-4B-Q4_K_M.gguf",
     "https://huggingface.co/unsloth/Qwen3.5-4B-GGUF/resolve/e87f176479d0855a907a41277aca2f8ee7a09523/"
     "Qwen3.5-4B-Q4_K_M.gguf",
     kSummarizeModelVariable, "00fe7986ff5f6b463e62455821146049db6f9313603938a70800d1fb69ef11a4", 2613},
}};

// Filled by position, so the values must stay in the order of the struct's members: the last four
// are approximate megabytes, dimension, token limit and normalize.
const EmbeddingModelSpec kEmbeddingModel{
    "qwen3-embedding-0.6b-f16",
    "Semantic search (higher quality)",
    "Qwen3-Embedding-0.6B-f16.gguf",
    "https://huggingface.co/Qwen/Qwen3-Embedding-0.6B-GGUF/resolve/370f27d7550e0def9b39c1f16d3fbaa13aa67728/"
    "Qwen3-Embedding-0.6B-f16.gguf",
    "KELVANTO_EMBED_MODEL",
    "421a27e58d165478cc7acb984a688c2aa41404968b0203e7cd743ece44c54340",
    "Given a search query, retrieve relevant meeting notes and transcript passages that answer it",
    1142,
    1024,
    512,
    true,
};

namespace {

// The three row helpers pick by index, so reordering the catalogue means changing them too.
const SummarizerModelEntry& gemma_row() {
  return kSummarizerModelCatalog[0];
}
const SummarizerModelEntry& qwen3_instruct_row() {
  return kSummarizerModelCatalog[1];
}
const SummarizerModelEntry& default_row() {
  return kSummarizerModelCatalog[2];
}

// `lower` must already be lower case, as only `text` is folded: "GeMMa" matches "gemma". Bytes
// outside A-Z are compared as they are.
bool equals_ascii_nocase(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i] >= 'A' && text[i] <= 'Z' ? static_cast<char>(text[i] - 'A' + 'a') : text[i];
    if (c != lower[i]) return false;
  }
  return true;
}

// The error_code overload does not throw on a file system error, so a missing or unreachable path
// simply gives false.
bool names_regular_file(const std::filesystem::path& path) {
  std::error_code error;
  return std::filesystem::is_regular_file(path, error);
}

}  // namespace

const SummarizerModelEntry& select_summarizer_model() {
  const char* raw = std::getenv(kSummarizeRollbackVariable.data());
  // A value that is not valid UTF-8 is treated like an unset one.
  if (!raw || !base::unicode::is_valid_utf8(raw)) return default_row();
  const std::string_view value(raw);
  if (equals_ascii_nocase(value, "gemma")) return gemma_row();
  if (base::unicode::is_blank(value)) return default_row();
  // The value is compared untrimmed, so "0" keeps the default while " 0" falls through to the
  // Qwen3 4B Instruct row.
  if (value == "0" || equals_ascii_nocase(value, "false")) return default_row();
  return qwen3_instruct_row();
}

std::optional<std::filesystem::path> resolve_summarizer_model_path(const std::filesystem::path& models_dir) {
  if (const char* raw = std::getenv(kSummarizeModelVariable.data());
      raw && base::unicode::is_valid_utf8(raw)) {
    const std::filesystem::path override_path(raw);
    // An override that names no regular file is not an error: the search goes on with the selected
    // row's file.
    if (!override_path.empty() && names_regular_file(override_path)) return override_path;
  }
  auto path = models_dir / select_summarizer_model().file_name;
  if (names_regular_file(path)) return path;
  return std::nullopt;
}

std::string hex_lower(const base::Sha256Digest& digest) {
  constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(digest.size() * 2);
  for (const auto byte : digest) {
    // High half first, so the byte 0xA7 becomes "a7" and small bytes keep their leading zero.
    out += kDigits[byte >> 4];
    out += kDigits[byte & 0x0F];
  }
  return out;
}

}  // namespace kelvanto::summarize
