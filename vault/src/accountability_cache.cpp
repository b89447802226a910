/*
 * Keeps each note's action items and decisions in one file beside the index, together with a stamp
 * of the note file they were read from. Writer and Reader are two halves of one length-prefixed
 * format, so their field order must change together. Reading is all or nothing: a missing,
 * unreadable or damaged file gives an empty cache, and a failed write is only logged. Nothing may
 * therefore depend on the cache being there.
 */
#include "kelvanto/vault/accountability_cache.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <functional>
#include <thread>

#include "kelvanto/base/atomic_file.hpp"
#include "kelvanto/base/file_read.hpp"
#include "kelvanto/base/log.hpp"

namespace kelvanto::vault {
namespace {

namespace fs = std::filesystem;
namespace yaml = base::yaml;

constexpr std::string_view kLogTarget = "kelvanto_vault::vault";
// The format number is part of this line. A changed layout needs a new number, or files in the old
// layout would be parsed by the new rules.
constexpr std::string_view kMagic = "kelvanto accountability cache 1\n";
constexpr std::string_view kEnd = "end\n";
// Header lists nest a few levels; the bound only keeps a damaged file from exhausting the stack.
constexpr int kMaxDepth = 64;
// 256 MiB, the size bound given to the file read.
constexpr std::size_t kMaxCacheBytes = std::size_t{256} << 20;

std::int64_t nanos_of(const struct timespec& time) {
  return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

// Texts are length-prefixed ("5:hello"), numbers end with ";": nothing in a text needs escaping.
class Writer {
 public:
  void text(std::string_view value) {
    out_ += std::to_string(value.size());
    out_ += ':';
    out_ += value;
  }
  template <typename Integer>
  void number(Integer value) {
    out_ += std::to_string(value);
    out_ += ';';
  }
  // Writes the tag, a kind letter, then the content. A scalar "hi" with tag "!x" and style value 0
  // becomes "2:!xs0;2:hi". Lists and mappings put their count first, so the reader needs no
  // closing mark.
  void node(const yaml::Node& node) {
    text(node.tag());
    switch (node.kind()) {
      case yaml::Node::Kind::scalar:
        out_ += 's';
        number(static_cast<int>(node.style()));
        text(node.text());
        return;
      case yaml::Node::Kind::sequence:
        out_ += 'q';
        nodes(node.items());
        return;
      case yaml::Node::Kind::mapping:
        out_ += 'm';
        number(node.entries().size());
        for (const yaml::Entry& entry : node.entries()) {
          this->node(entry.key);
          this->node(entry.value);
        }
        return;
    }
  }
  void nodes(const std::vector<yaml::Node>& items) {
    number(items.size());
    for (const yaml::Node& item : items) node(item);
  }
  std::string take() { return std::move(out_); }
  void raw(std::string_view bytes) { out_ += bytes; }

 private:
  std::string out_;
};

// Consumes the text from the front through a view, so the text must outlive the reader. After a
// failed read the position may lie in the middle of a record, and the whole parse has to be given
// up.
class Reader {
 public:
  explicit Reader(std::string_view text) : rest_(text) {}

  bool literal(std::string_view expected) {
    if (!rest_.starts_with(expected)) return false;
    rest_.remove_prefix(expected.size());
    return true;
  }
  template <typename Integer>
  std::optional<Integer> number(char end) {
    Integer value{};
    const auto [stop, error] = std::from_chars(rest_.data(), rest_.data() + rest_.size(), value);
    // The terminator is required, so a number cut off at the end of the file fails instead of
    // passing as a shorter one. With ';' as the end, "12;ab" gives 12 and leaves "ab". Overflow
    // fails as well, as does a minus sign for an unsigned type.
    if (error != std::errc() || stop == rest_.data() + rest_.size() || *stop != end) return std::nullopt;
    rest_.remove_prefix(static_cast<std::size_t>(stop - rest_.data()) + 1);
    return value;
  }
  std::optional<std::string> text() {
    const auto size = number<std::size_t>(':');
    // Checked before the copy, since substr would quietly return a shorter text when the length
    // runs past the end.
    if (!size || *size > rest_.size()) return std::nullopt;
    std::string value(rest_.substr(0, *size));
    rest_.remove_prefix(*size);
    return value;
  }
  // A count of things that each take at least one byte.
  std::optional<std::size_t> count() {
    const auto value = number<std::size_t>(';');
    // A damaged count of 900000000 with 40 bytes left stops here, before nodes() reserves memory
    // for it.
    if (!value || *value > rest_.size()) return std::nullopt;
    return value;
  }
  // Mirrors Writer::node. Each nested list or mapping goes one level deeper; depth 64 is still
  // read and 65 is refused, which fails the whole file.
  std::optional<yaml::Node> node(int depth) {
    if (depth > kMaxDepth) return std::nullopt;
    auto tag = text();
    if (!tag || rest_.empty()) return std::nullopt;
    const char kind = rest_.front();
    rest_.remove_prefix(1);
    yaml::Node read;
    if (kind == 's') {
      const auto style = number<int>(';');
      // Keeps the cast below within the style values from 0 up to folded.
      if (!style || *style < 0 || *style > static_cast<int>(yaml::ScalarStyle::folded)) return std::nullopt;
      auto value = text();
      if (!value) return std::nullopt;
      return yaml::Node::scalar(std::move(*value), static_cast<yaml::ScalarStyle>(*style), std::move(*tag));
    }
    if (kind == 'q') {
      auto items = nodes(depth + 1);
      if (!items) return std::nullopt;
      read = yaml::Node::sequence(std::move(*items));
    } else if (kind == 'm') {
      const auto entries = count();
      if (!entries) return std::nullopt;
      std::vector<yaml::Entry> pairs;
      for (std::size_t i = 0; i < *entries; ++i) {
        auto key = node(depth + 1);
        if (!key) return std::nullopt;
        auto value = node(depth + 1);
        if (!value) return std::nullopt;
        pairs.push_back({std::move(*key), std::move(*value)});
      }
      read = yaml::Node::mapping(std::move(pairs));
    } else {
      return std::nullopt;
    }
    // Scalars received their tag on construction; sequences and mappings get it here.
    read.set_tag(std::move(*tag));
    return read;
  }
  std::optional<std::vector<yaml::Node>> nodes(int depth) {
    const auto items = count();
    if (!items) return std::nullopt;
    std::vector<yaml::Node> read;
    read.reserve(*items);
    for (std::size_t i = 0; i < *items; ++i) {
      auto item = node(depth);
      if (!item) return std::nullopt;
      read.push_back(std::move(*item));
    }
    return read;
  }
  bool done() const { return rest_.empty(); }

 private:
  std::string_view rest_;
};

}  // namespace

// Both times are kept because a program can set the modification time back, while doing so still
// moves the change time. Device and inode reveal a file replaced by another under the same name.
// Empty when stat fails, for example when the file is gone.
std::optional<NoteFileStamp> note_file_stamp(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return NoteFileStamp{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                       static_cast<std::int64_t>(st.st_size), nanos_of(st.st_mtim), nanos_of(st.st_ctim)};
}

std::string encode_accountability_cache(const AccountabilityCache& cache) {
  std::vector<const AccountabilityCache::value_type*> notes;
  notes.reserve(cache.size());
  for (const auto& note : cache) notes.push_back(&note);
  // Sorting by note id gives equal caches equal bytes, whatever order the container iterates in.
  // Pointers are sorted so the lists aren't copied.
  std::sort(notes.begin(), notes.end(), [](const auto* a, const auto* b) { return a->first < b->first; });

  Writer out;
  out.raw(kMagic);
  out.number(notes.size());
  for (const auto* note : notes) {
    const CachedNoteLists& lists = note->second;
    out.text(note->first);
    out.text(lists.rel_path);
    out.number(lists.stamp.device);
    out.number(lists.stamp.inode);
    out.number(lists.stamp.size);
    out.number(lists.stamp.mtime_nanos);
    out.number(lists.stamp.ctime_nanos);
    out.nodes(lists.action_items);
    out.nodes(lists.decisions);
  }
  out.raw(kEnd);
  return out.take();
}

// Accepts only a complete file. One bad field in one note discards all of them, so a caller never
// gets a partial cache that looks whole.
std::optional<AccountabilityCache> decode_accountability_cache(std::string_view text) {
  Reader in(text);
  if (!in.literal(kMagic)) return std::nullopt;
  const auto notes = in.count();
  if (!notes) return std::nullopt;
  AccountabilityCache cache;
  for (std::size_t i = 0; i < *notes; ++i) {
    auto id = in.text();
    if (!id) return std::nullopt;
    CachedNoteLists lists;
    auto rel_path = in.text();
    const auto device = in.number<std::uint64_t>(';');
    const auto inode = in.number<std::uint64_t>(';');
    const auto size = in.number<std::int64_t>(';');
    const auto mtime = in.number<std::int64_t>(';');
    const auto ctime = in.number<std::int64_t>(';');
    // The fields above are read without stopping and judged together here. Reading on after a
    // failure does no harm, because the result is dropped anyway.
    if (!rel_path || !device || !inode || !size || !mtime || !ctime) return std::nullopt;
    lists.rel_path = std::move(*rel_path);
    lists.stamp = NoteFileStamp{*device, *inode, *size, *mtime, *ctime};
    auto action_items = in.nodes(0);
    if (!action_items) return std::nullopt;
    auto decisions = in.nodes(0);
    if (!decisions) return std::nullopt;
    lists.action_items = std::move(*action_items);
    lists.decisions = std::move(*decisions);
    // A repeated note id means the file is damaged, as the encoder writes each id once.
    if (!cache.emplace(std::move(*id), std::move(lists)).second) return std::nullopt;
  }
  // The end mark must be followed by nothing, so leftover bytes also count as damage.
  if (!in.literal(kEnd) || !in.done()) return std::nullopt;
  return cache;
}

fs::path accountability_cache_path(const fs::path& index_path) {
  return index_path.parent_path() / "accountability.cache";
}

AccountabilityCache read_accountability_cache(const fs::path& index_path) {
  const fs::path path = accountability_cache_path(index_path);
  std::error_code missing;
  // The error code overload doesn't throw, and a path that can't be examined counts as missing.
  if (!fs::exists(path, missing)) return {};
  auto text = base::read_whole_file(path, kMaxCacheBytes);
  if (!text) return {};
  auto cache = decode_accountability_cache(*text);
  if (!cache) {
    base::log::debug(kLogTarget, "the accountability cache is damaged and is read anew");
    return {};
  }
  return std::move(*cache);
}

void write_accountability_cache(const fs::path& index_path, const AccountabilityCache& cache) {
  // Views run side by side (and in the desktop program and a second process on one vault): each
  // writer has a temporary file of its own, the last rename wins.
  base::AtomicWriteOptions options;
  // The process id separates programs and the thread hash separates threads within one, as in
  // ".accountability.cache.412.98.tmp".
  options.temp_name = fmt::format(".accountability.cache.{}.{}.tmp", ::getpid(),
                                  std::hash<std::thread::id>{}(std::this_thread::get_id()));
  if (auto written = base::write_file_atomically(accountability_cache_path(index_path),
                                                 encode_accountability_cache(cache), options);
      !written) {
    base::log::debug(kLogTarget, "could not keep the accountability cache: {}", written.error().message());
  }
}

}  // namespace kelvanto::vault
