#pragma once

#include <fmt/format.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "kelvanto/base/yaml.hpp"
#include "kelvanto/vault/frontmatter.hpp"
#include "kelvanto/vault/index_db.hpp"
#include "kelvanto/vault/scan.hpp"
#include "kelvanto/vault/vault.hpp"

// A generated vault of 5,000 meeting notes (or another count; 3 KB body, 20 KB transcript section,
// 5 action items each; every tenth with a transcript document and a relations side file), written
// once per process and count and shared by the scan and search benchmarks.
namespace kelvanto::vault::bench {

namespace fs = std::filesystem;

// A transcript document and a relations side file in the folder named after the note at `note`,
// the transcript named in `header`.
inline void write_side_files(const fs::path& note, Frontmatter& header) {
  const std::string stem = note.stem().string();
  const fs::path side = note.parent_path() / stem;
  fs::create_directories(side);
  header.transcript = TranscriptRef::plain("./" + stem + "/transcript.json");
  std::ofstream(side / "transcript.json")
      << R"({"segments": [{"id": "seg-0", "start_ms": 0, "end_ms": 900, "text": "Hello"}]})";
  std::ofstream(side / "relations.json") << fmt::format(
      R"({{"schema_version": 1, "meeting_id": "{}", "entities": [{{"id": "p1", "kind": "person", )"
      R"("text": "Ann", "citation": {{"meeting_id": "{}", "segment_id": "seg-0", "start_ms": 0}}}}]}})",
      header.id, header.id);
}

// A warm start's limit: the walk of the notes folder with one stat per note file. The number of
// files stat'ed; nothing when the walk fails.
inline std::optional<std::size_t> stat_every_note(const fs::path& root) {
  auto walked = collect_markdown_files(root / "meetings");
  if (!walked) return std::nullopt;
  std::size_t stated = 0;
  struct stat info {};
  for (const fs::path& path : *walked) stated += ::stat(path.c_str(), &info) == 0;
  return stated;
}

// The limit of a warm start: that walk, and the index opened as a vault's open opens it.
inline bool stat_every_note_and_open_index(const fs::path& root, const fs::path& index) {
  return stat_every_note(root) && VaultIndex::open(index, TopicBackFill::before_first_scan);
}

inline constexpr int kNotes = 5000;

class BenchVault {
 public:
  static BenchVault& shared(int notes = kNotes) {
    static std::map<int, std::unique_ptr<BenchVault>> vaults;
    std::unique_ptr<BenchVault>& vault = vaults[notes];
    if (!vault) vault.reset(new BenchVault(notes));
    return *vault;
  }

  int notes() const { return notes_; }

  fs::path root() const { return base_ / "vault"; }
  fs::path index_root() const { return base_ / "data"; }

  std::shared_ptr<Vault> open() const {
    auto vault = Vault::open(root(), index_root());
    if (!vault) throw std::runtime_error(vault.error().message());
    return *vault;
  }

  // Removes the index, so the next open and scan start from nothing.
  void forget_index() const { fs::remove_all(index_root()); }

 private:
  explicit BenchVault(int notes) : notes_(notes) {
    std::string pattern = (fs::temp_directory_path() / "kelvanto-bench-XXXXXX").string();
    base_ = ::mkdtemp(pattern.data());
    generate();
  }

 public:
  ~BenchVault() { fs::remove_all(base_); }

 private:
  void generate() {
    std::mt19937 random(20250305);
    std::vector<std::string> words;
    for (int i = 0; i < 3000; ++i) {
      std::string word;
      const int length = 3 + static_cast<int>(random() % 8);
      for (int j = 0; j < length; ++j) word += static_cast<char>('a' + random() % 26);
      words.push_back(word);
    }
    auto text_of = [&](std::size_t bytes) {
      std::string text;
      while (text.size() < bytes) {
        text += words[random() % words.size()];
        text += (random() % 12 == 0) ? ". " : " ";
      }
      return text;
    };

    for (int i = 0; i < notes_; ++i) {
      Frontmatter header;
      header.id = fmt::format("01JNMQ5X2V8K4N6P7Q8R{:06d}", i);
      header.title = fmt::format("Meeting {} {}", i, words[static_cast<std::size_t>(i) % words.size()]);
      header.started_at = base::UtcInstant{1'735'689'600 + i * 3600LL, 0};
      header.participants = {"Ann", "Bob"};
      std::string items = "[";
      for (int k = 0; k < 5; ++k)
        items += fmt::format("{{text: 'Follow up {} on {}'}},", k, words[random() % 3000]);
      items += "]";
      set_extra_key(header.extra, base::yaml::Node::string("action_items"), *base::yaml::parse(items));

      std::string body = "\n## Summary\n\n";
      if (i % 10 == 0) body += "The budget was reviewed in the weekly sync with M\u00fcller. ";
      body += text_of(3000);
      body += "\n\n## Transcript\n\n";
      std::string transcript;
      while (transcript.size() < 20'000) {
        transcript += fmt::format("> [00:{:02d}:{:02d}] {}: {}\n", (transcript.size() / 600) % 60,
                                  transcript.size() % 60, random() % 2 ? "Ann" : "Bob", text_of(120));
      }
      body += transcript;

      const fs::path path =
          root() / "meetings" / fmt::format("{:04d}", i / 500) / fmt::format("note-{}.md", i);
      fs::create_directories(path.parent_path());
      if (i % 10 == 0) write_side_files(path, header);
      std::ofstream(path, std::ios::binary) << "---\n" << *render_frontmatter(header) << "---\n" << body;
    }
  }

  int notes_;
  fs::path base_;
};

}  // namespace kelvanto::vault::bench
