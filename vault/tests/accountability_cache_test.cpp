/*
 * Checks that the accountability cache keeps what it stores, refuses damaged text and never
 * changes what the vault answers. The first test works on encoded text alone. The others run on a
 * temporary copy of the golden vault, where graph_text takes a snapshot through to JSON, and they
 * compare the results before and after the cache is filled, damaged or made stale. Files are aged
 * before the vault is opened and scanned.
 */
#include "kelvanto/vault/accountability_cache.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>

#include "files_test_support.hpp"
#include "kelvanto/base/json_writer.hpp"
#include "kelvanto/vault/accountability_graph.hpp"
#include "kelvanto/vault/accountability_json.hpp"
#include "kelvanto/vault/accountability_owners.hpp"
#include "kelvanto/vault/accountability_vault.hpp"
#include "kelvanto/vault/scan.hpp"
#include "kelvanto/vault/vault.hpp"
#include "kelvanto_test_paths.hpp"

namespace kelvanto::vault {
namespace {

namespace fs = std::filesystem;
namespace yaml = base::yaml;
using testing::read_file;
using testing::write_file;

const fs::path kCacheFixture = fs::path(KELVANTO_TEST_DIR) / "tests" / "golden" / "accountability";
// A fixed time, so the graph does not change with the day the test runs.
const base::UtcInstant kCacheNow = *base::parse_rfc3339("2025-03-20T12:00:00Z");

// Old enough for the cache to trust the file's stamp.
void age(const fs::path& path) {
  fs::last_write_time(path, fs::last_write_time(path) - std::chrono::hours(1));
}

// Values picked to strain the encoding: ':' and ';' inside a text, which the encoded form also
// uses between its parts, an empty text, line breaks, a non-ASCII character, custom tags and a
// null key.
AccountabilityCache sample_cache() {
  yaml::Node tagged = yaml::Node::scalar("7", yaml::ScalarStyle::plain, "!custom");
  yaml::Node nested = yaml::Node::sequence({yaml::Node::scalar("a:b;c", yaml::ScalarStyle::single_quoted),
                                            yaml::Node::scalar("", yaml::ScalarStyle::double_quoted),
                                            yaml::Node::scalar("two\nlines\n", yaml::ScalarStyle::literal),
                                            yaml::Node::scalar("true", yaml::ScalarStyle::plain)});
  nested.set_tag("tag:yaml.org,2002:seq");
  yaml::Node item = yaml::Node::mapping({{yaml::Node::string("text"), yaml::Node::string("Ship ✓")},
                                         {yaml::Node::string("done"), yaml::Node::boolean(true)},
                                         {yaml::Node::string("n"), tagged},
                                         {yaml::Node::string("list"), nested},
                                         {yaml::Node::null(), yaml::Node::mapping()}});
  AccountabilityCache cache;
  // The fourth stamp number is the nanoseconds; it is negative so that a lost sign would show.
  cache["01JP0000000000000000000001"] = {"meetings/a.md", {1, 2, 300, -4, 5}, {item, item}, {}};
  cache["01JP0000000000000000000002"] = {"meetings/b b.md", {9, 8, 7, 6, 5}, {}, {yaml::Node::string("Go")}};
  return cache;
}

// Re-encoding compares every field the encoder keeps, style and tags included, which the nodes'
// own equality ignores.
TEST(AccountabilityCache, KeepsEveryNodeFieldAndRefusesDamage) {
  const std::string text = encode_accountability_cache(sample_cache());
  const auto decoded = decode_accountability_cache(text);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(encode_accountability_cache(*decoded), text);
  // Entry 3 is "list", the fourth pair of the mapping, so this relies on the order of entries
  // being kept.
  const yaml::Node& list = decoded->at("01JP0000000000000000000001").action_items[0].entries()[3].value;
  EXPECT_EQ(list.tag(), "tag:yaml.org,2002:seq");
  EXPECT_EQ(list.items()[0].style(), yaml::ScalarStyle::single_quoted);
  EXPECT_EQ(list.items()[0].text(), "a:b;c");
  EXPECT_EQ(decoded->at("01JP0000000000000000000001").stamp.mtime_nanos, -4);

  // Every proper prefix, from the empty text to one byte short, has to be refused.
  for (std::size_t cut = 0; cut < text.size(); ++cut) {
    EXPECT_FALSE(decode_accountability_cache(text.substr(0, cut))) << "cut at " << cut;
  }
  EXPECT_FALSE(decode_accountability_cache(text + "x"));
  std::string deep = "kelvanto accountability cache 1\n1;1:x1:p1;1;1;1;1;1;";
  // With 100,000 repeats and no "end" after them, the decoder has to return a failure and not run
  // out of stack.
  for (int i = 0; i < 100'000; ++i) deep += "0:q1;";
  EXPECT_FALSE(decode_accountability_cache(deep));
  // The number has 20 digits and exceeds the largest 64-bit value, 18446744073709551615.
  EXPECT_FALSE(decode_accountability_cache("kelvanto accountability cache 1\n99999999999999999999;end\n"));
}

class CachedVault : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root());
    fs::copy(kCacheFixture / "meetings", root() / "meetings");
    fs::copy(kCacheFixture / "contacts", root() / "contacts");
    // The copies have just been written, so their times are moved back before the scan.
    for (const auto& entry : fs::directory_iterator(root() / "meetings")) age(entry.path());
    auto opened = Vault::open(root(), folder_.path() / "data");
    ASSERT_TRUE(opened) << opened.error().message();
    vault_ = *opened;
    ASSERT_TRUE(scan_and_index(*vault_));
  }

  fs::path root() const { return folder_.path() / "vault"; }

  // The closing newline matches the golden file. On failure the text is empty, which then fails
  // the caller's comparison; ASSERT macros cannot be used in a function that returns a value.
  std::string graph_text() {
    auto notes = accountability_snapshot(*vault_);
    EXPECT_TRUE(notes) << notes.error().message();
    if (!notes) return {};
    AccountabilityGraph graph = build_accountability_graph(*notes, kCacheNow);
    EXPECT_TRUE(resolve_owner_contacts(*vault_, graph.actions));
    return base::json::write_pretty(to_json(graph)) + "\n";
  }

  testing::TempFolder folder_;
  // Declared after folder_, so it is destroyed first, while the folder object still exists.
  std::shared_ptr<Vault> vault_;
};

TEST_F(CachedVault, AnswersFromTheCacheAsFromTheFiles) {
  const std::string expected = read_file(kCacheFixture / "graph.json");
  EXPECT_EQ(graph_text(), expected);
  ASSERT_TRUE(fs::exists(accountability_cache_path(vault_->index_path())));
  EXPECT_EQ(read_accountability_cache(vault_->index_path()).size(), 6u);
  // The same text is expected again now that the cache file exists with its six notes.
  EXPECT_EQ(graph_text(), expected);

  // A damaged cache is read anew.
  write_file(accountability_cache_path(vault_->index_path()), "kelvanto accountability cache 1\n6;garbage");
  EXPECT_EQ(graph_text(), expected);
  // Six entries again show that the damaged file was replaced, not just passed over.
  EXPECT_EQ(read_accountability_cache(vault_->index_path()).size(), 6u);

  // A note gone from the index leaves the view and the cache.
  const fs::path gone = root() / "meetings" / "2025-03-18T1000-1-1.md";
  fs::remove(gone);
  ASSERT_TRUE(scan_and_index(*vault_));
  EXPECT_NE(graph_text(), expected);
  // The graph_text call just above rewrote the cache, so the count has to come after it: six notes
  // less the removed one.
  EXPECT_EQ(read_accountability_cache(vault_->index_path()).size(), 5u);
}

// The edit keeps the file's size and its modification time is set back, as a coarse clock or a
// copy that keeps times would leave it: the view still shows it at once.
TEST_F(CachedVault, AnEditIsSeenAtOnceEvenWithTheSameSizeAndTime) {
  const fs::path note = root() / "meetings" / "2025-03-01T0900-kickoff.md";
  (void)graph_text();
  // The graph call above has cached this note, so the later snapshot meets an outdated entry.
  const std::string before = read_file(note);
  ASSERT_NE(before.find("action_items"), std::string::npos);
  const auto times = fs::last_write_time(note);
  {
    // Opening for both reading and writing keeps the content; output mode alone would truncate the
    // file.
    std::ofstream in_place(note, std::ios::in | std::ios::out | std::ios::binary);
    in_place.seekp(static_cast<std::streamoff>(before.find("action_items")));
    // Both words are 12 bytes long, so the size stays the same while the key is no longer the one
    // the reader looks for.
    in_place << "action_itemz";
  }
  // Only the modification time goes back; the inode's change time still moves forward.
  fs::last_write_time(note, times);
  ASSERT_EQ(read_file(note).size(), before.size());
  auto notes = accountability_snapshot(*vault_);
  ASSERT_TRUE(notes);
  const auto kickoff = std::find_if(notes->begin(), notes->end(), [](const AccountabilityNote& entry) {
    return entry.id == "01JP0000000000000000000001";
  });
  ASSERT_NE(kickoff, notes->end());
  EXPECT_TRUE(kickoff->action_items.empty());
  // The decisions are still there, so the note was read again and not merely dropped or emptied.
  EXPECT_EQ(kickoff->decisions.size(), 2u);
}

}  // namespace
}  // namespace kelvanto::vault
