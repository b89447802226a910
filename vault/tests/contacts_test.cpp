/*
 * Checks contacts kept as Markdown files with a YAML header, from one file up to the whole folder.
 * The tests work on real files in a temporary folder: they put text there or write it through the
 * library, call the function under test, then compare the results, the bytes on disk and the names
 * left in the folder. The first group covers reading and writing one file, the next listing,
 * lookup and deletion by slug, and then come the merging of duplicates and the sweep that clears
 * calendar data from notes. Clocks with a set time keep merged files comparable with stored ones.
 */
#include "kelvanto/vault/contacts.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "files_test_support.hpp"
#include "kelvanto/base/log.hpp"
#include "kelvanto/platform/file_sync.hpp"
#include "kelvanto/vault/contacts_calendar_sweep.hpp"
#include "kelvanto/vault/contacts_folder.hpp"
#include "kelvanto/vault/contacts_merge.hpp"
#include "kelvanto/vault/contacts_vault.hpp"
#include "kelvanto/vault/note.hpp"
#include "kelvanto/vault/note_files.hpp"
#include "kelvanto/vault/note_reads.hpp"
#include "kelvanto/vault/scan.hpp"
#include "kelvanto/vault/vault.hpp"
#include "kelvanto_test_paths.hpp"

namespace kelvanto::vault {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::utc;
using testing::write_file;

// Holds the input files under contacts/ and, beside that folder, the expected result of merging
// them.
const fs::path kGolden = fs::path(KELVANTO_TEST_DIR) / "tests" / "golden" / "contacts_merge";

// A temporary vault root removed from any index. The contacts folder is not made up front:
// NoFolderMeansNoContacts and WriteRefusals depend on its absence.
class ContactsVault {
 public:
  const fs::path& root() const { return folder_.path(); }
  fs::path contacts() const { return root() / "contacts"; }
  void put(std::string_view name, std::string_view text) const { write_file(contacts() / name, text); }
  std::vector<std::string> files() const { return testing::names_in(contacts()); }

 private:
  testing::TempFolder folder_;
};

// The name goes into the YAML as it stands, so a caller that needs quotes passes them, as
// BlankNamesAreDuplicates does. The opening fence takes exactly four bytes, which ReadFailures
// counts on when it inserts a second name at offset 4.
std::string contact_text(std::string_view name, std::string_view created = "2024-01-01T00:00:00Z",
                         std::string_view body = "") {
  return "---\nname: " + std::string(name) + "\ncreated_at: " + std::string(created) +
         "\nupdated_at: 2024-01-01T00:00:00Z\n---\n" + std::string(body);
}

// The half second in updated_at lets WriteLayout see how fractions are written: .5 comes out as
// .500.
ContactFrontmatter header(std::string name) {
  ContactFrontmatter h;
  h.name = std::move(name);
  h.created_at = utc("2024-01-01T00:00:00Z");
  h.updated_at = utc("2024-01-02T03:04:05.5Z");
  return h;
}

std::vector<std::string> names_of(const std::vector<Contact>& contacts) {
  std::vector<std::string> names;
  for (const Contact& c : contacts) names.push_back(c.frontmatter.name);
  return names;
}

// The file has CRLF line ends, a negative voice id, a time with an offset and a key the header
// type does not know. 08:30 at +01:00 must come back as 07:30Z, and the unknown key must land in
// extra so that a rewrite does not lose it.
TEST(ContactFile, ReadsHeaderBodyAndSlug) {
  ContactsVault vault;
  vault.put(
      "ana.md",
      "---\r\nname: Ana\r\nvoice_id: -7\r\naliases: [Annie]\r\ncreated_at: 2024-01-15T08:30:00+01:00\r\n"
      "updated_at: 2024-01-15T07:30:00Z\r\nteam: x\r\n---\r\nBody\r\n");
  auto contact = read_contact_file(vault.contacts() / "ana.md");
  ASSERT_TRUE(contact) << contact.error().message();
  EXPECT_EQ(contact->slug, "ana");
  EXPECT_EQ(contact->frontmatter.voice_id, -7);
  EXPECT_EQ(contact->frontmatter.aliases, std::vector<std::string>{"Annie"});
  EXPECT_EQ(contact->frontmatter.created_at, utc("2024-01-15T07:30:00Z"));
  ASSERT_EQ(contact->frontmatter.extra.size(), 1u);
  EXPECT_EQ(contact->body, "Body\r\n");
  // Written back, the file keeps its line ends.
  ASSERT_TRUE(write_contact_file(vault.root(), "ana", contact->frontmatter, contact->body));
  // Known fields come out in the writer's order, not the file's: aliases now stand before
  // voice_id, and the inline list has become a block list. The unknown key follows them.
  EXPECT_EQ(read_file(vault.contacts() / "ana.md"),
            "---\r\nname: Ana\r\naliases:\r\n- Annie\r\nvoice_id: -7\r\ncreated_at: 2024-01-15T07:30:00Z\r\n"
            "updated_at: 2024-01-15T07:30:00Z\r\nteam: x\r\n---\r\nBody\r\n");
}

// A missing fence and a header that is not closed are both reported as missing frontmatter, while
// a header that parses but breaks the field rules gives a YAML error naming the field. A file that
// is not there is an Io error.
TEST(ContactFile, ReadFailures) {
  ContactsVault vault;
  vault.put("nofence.md", "name: Ana\n");
  vault.put("open.md", "---\nname: Ana\n");
  vault.put("nocreated.md", "---\nname: Ana\nupdated_at: 2024-01-01T00:00:00Z\n---\n");
  vault.put("twice.md", contact_text("Ana").insert(4, "name: Bo\n"));
  auto message = [&](const char* name) {
    return read_contact_file(vault.contacts() / name).error().message();
  };
  EXPECT_EQ(message("nofence.md"),
            "note frontmatter missing or malformed in " + (vault.contacts() / "nofence.md").string());
  EXPECT_EQ(read_contact_file(vault.contacts() / "open.md").error().kind(),
            VaultError::Kind::FrontmatterMissing);
  EXPECT_EQ(message("nocreated.md"), "yaml: missing field `created_at`");
  EXPECT_TRUE(message("twice.md").starts_with("yaml: duplicate field `name`")) << message("twice.md");
  EXPECT_EQ(read_contact_file(vault.contacts() / "missing.md").error().kind(), VaultError::Kind::Io);
}

// The name 2024 must be quoted or YAML would read it back as a number, and "x: y" or it would look
// like a mapping. A role set to the empty string is written as '', while the unset voice and empty
// aliases leave no line. The body gets no newline added at its end.
TEST(ContactFile, WriteLayout) {
  ContactsVault vault;
  ContactFrontmatter h = header("2024");
  h.role = "";
  h.extra.push_back({base::yaml::Node::string("team"), base::yaml::Node::string("x: y")});
  ASSERT_TRUE(write_contact_file(vault.root(), "numbers", h, "Body\nstays"));
  EXPECT_EQ(
      read_file(vault.contacts() / "numbers.md"),
      "---\nname: '2024'\nrole: ''\ncreated_at: 2024-01-01T00:00:00Z\nupdated_at: 2024-01-02T03:04:05.500Z\n"
      "team: 'x: y'\n---\nBody\nstays");
  // Nothing else, such as a temporary file, may stay beside the contact.
  EXPECT_EQ(vault.files(), std::vector<std::string>{"numbers.md"});

  auto back = read_contact_file(vault.contacts() / "numbers.md");
  ASSERT_TRUE(back);
  // Reading back must give an equal header, so the empty role stays distinct from no role and the
  // half second survives.
  EXPECT_EQ(back->frontmatter, h);
}

TEST(ContactFile, WriteRefusals) {
  ContactsVault vault;
  // A slug with a slash is refused before anything touches the disk, so not even the contacts
  // folder appears.
  EXPECT_EQ(write_contact_file(vault.root(), "a/b", header("Ana"), "").error().kind(), VaultError::Kind::Io);
  EXPECT_FALSE(fs::exists(vault.contacts()));

  ContactFrontmatter h = header("Ana");
  // An extra key that repeats a known field would produce a header with two names, which the
  // reader rejects as a duplicate. The write has to fail before it leaves such a file.
  h.extra.push_back({base::yaml::Node::string("name"), base::yaml::Node::string("Bo")});
  EXPECT_EQ(write_contact_file(vault.root(), "ana", h, "").error().kind(), VaultError::Kind::Yaml);
  EXPECT_FALSE(fs::exists(vault.contacts() / "ana.md"));
}

TEST(ContactFile, FailedFlushKeepsTheOldFile) {
  ContactsVault vault;
  ASSERT_TRUE(write_contact_file(vault.root(), "ana", header("Ana"), "old"));
  const std::string before = read_file(vault.contacts() / "ana.md");
  // Makes the flush to disk fail, as a full or faulty disk might, so that the write breaks off
  // partway.
  platform::set_sync_failure_hook([](int) { return std::make_error_code(std::errc::io_error); });
  auto written = write_contact_file(vault.root(), "ana", header("Ana"), "new");
  // The hook is taken out before the ASSERT below, which returns from the test on failure and
  // would leave it set for later ones.
  platform::set_sync_failure_hook({});
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().kind(), VaultError::Kind::Io);
  EXPECT_EQ(read_file(vault.contacts() / "ana.md"), before);
  // The failed write must also clear away whatever it had begun.
  EXPECT_EQ(vault.files(), std::vector<std::string>{"ana.md"});
}

TEST(ContactFile, WritersOfOneFileTakeTurns) {
  ContactsVault vault;
  constexpr int kWriters = 8;
  constexpr int kRounds = 10;
  std::vector<std::thread> threads;
  std::atomic<int> failures = 0;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      // Each writer fills its body with its own letter, so a file mixed from two writers can be
      // told from a whole one.
      const std::string body = std::string(4096, static_cast<char>('a' + w)) + "\n";
      for (int r = 0; r < kRounds; ++r) {
        if (!write_contact_file(vault.root(), "shared", header("Shared"), body)) ++failures;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  auto contact = read_contact_file(vault.contacts() / "shared.md");
  ASSERT_TRUE(contact);
  EXPECT_EQ(contact->body.size(), 4097u);
  // The first byte that differs from the opening letter must be the closing newline at offset
  // 4096; a letter from another writer would turn up earlier.
  EXPECT_EQ(contact->body.find_first_not_of(contact->body.front()), 4096u);
  EXPECT_EQ(vault.files(), std::vector<std::string>{"shared.md"});
}

// A vault without a contacts folder is an ordinary empty one: listing, lookup and merging all
// succeed with nothing to report.
TEST(ContactsFolder, NoFolderMeansNoContacts) {
  ContactsVault vault;
  EXPECT_TRUE(list_contacts(vault.root())->empty());
  EXPECT_EQ(*find_contact_by_name(vault.root(), "Ana"), std::nullopt);
  EXPECT_EQ(*dedupe_contacts(vault.root(), base::system_clock()), 0u);
}

TEST(ContactsFolder, ListingSkipsOtherFilesAndUnreadableContacts) {
  ContactsVault vault;
  vault.put("bob.md", contact_text("bob"));
  vault.put("alice-1.md", contact_text("Alice"));
  vault.put("zed.md", contact_text("Zed"));
  vault.put("emile.md", contact_text("Émile"));
  vault.put("carl.MD", contact_text("Carl"));
  vault.put("notes.txt", contact_text("Text"));
  vault.put(".md", contact_text("Hidden"));
  vault.put("shared.md.tmp", contact_text("Temp"));
  vault.put("broken.md", "---\nname: Broken\nupdated_at: 2024-01-01T00:00:00Z\n---\n");
  vault.put("alice-2.md", contact_text("alice"));

  base::log::Capture capture;
  auto contacts = list_contacts(vault.root());
  ASSERT_TRUE(contacts);
  const std::vector<std::string> names = names_of(*contacts);
  // Ten files give five contacts. The upper-case extension, the text file, the bare ".md" and the
  // ".tmp" file are passed over, and the broken header is skipped with a warning instead of
  // failing the listing.
  ASSERT_EQ(names.size(), 5u);
  // Lower-cased names compared as bytes: the two Alices together, É after z.
  EXPECT_EQ((std::vector<std::string>(names.begin() + 2, names.end())),
            (std::vector<std::string>{"bob", "Zed", "Émile"}));
  // Both names lower-case to "alice", so they tie and either order is accepted.
  EXPECT_TRUE((names[0] == "Alice" && names[1] == "alice") || (names[0] == "alice" && names[1] == "Alice"));
  EXPECT_EQ(capture.count(base::log::Level::warn, kContactsLogTarget,
                          "skipping unreadable contact " + (vault.contacts() / "broken.md").string() +
                              ": yaml: missing field `created_at`"),
            1u);
}

// Blanks around the name asked for are dropped, but case counts and aliases are not searched, so
// neither "bob" nor "Bobby" finds anyone.
TEST(ContactsFolder, FindByNameIsExactAfterTrimming) {
  ContactsVault vault;
  vault.put("bob.md", contact_text("Bob"));
  vault.put("robert.md",
            "---\nname: Robert\naliases: [Bobby]\ncreated_at: 2024-01-01T00:00:00Z\nupdated_at: "
            "2024-01-01T00:00:00Z\n---\n");
  EXPECT_EQ((*find_contact_by_name(vault.root(), "  Bob\t"))->slug, "bob");
  EXPECT_EQ(*find_contact_by_name(vault.root(), "bob"), std::nullopt);
  EXPECT_EQ(*find_contact_by_name(vault.root(), "Bobby"), std::nullopt);
}

TEST(ContactsFolder, SlugLookupsAndDeletion) {
  ContactsVault vault;
  vault.put("ana.md", contact_text("Ana"));
  vault.put("bad.md", "no header");
  EXPECT_EQ((*read_contact(vault.root(), "ana"))->frontmatter.name, "Ana");
  EXPECT_EQ(*read_contact(vault.root(), "nobody"), std::nullopt);
  // As a path this would lead to ana.md, which exists. A slug that holds a path is treated as one
  // no contact has, here and in the existence check.
  EXPECT_EQ(*read_contact(vault.root(), "../contacts/ana"), std::nullopt);
  // A file that exists but cannot be parsed is an error, so it is not mistaken for an absent
  // contact.
  EXPECT_EQ(read_contact(vault.root(), "bad").error().kind(), VaultError::Kind::FrontmatterMissing);

  EXPECT_TRUE(contact_exists(vault.root(), "ana"));
  EXPECT_FALSE(contact_exists(vault.root(), "nobody"));
  EXPECT_FALSE(contact_exists(vault.root(), "../contacts/ana"));

  // Deleting by such a slug reports success yet removes nothing. Deleting an absent contact
  // succeeds as well, so the call can be repeated.
  EXPECT_TRUE(delete_contact(vault.root(), "../contacts/ana"));
  EXPECT_TRUE(contact_exists(vault.root(), "ana"));
  EXPECT_TRUE(delete_contact(vault.root(), "ana"));
  EXPECT_TRUE(delete_contact(vault.root(), "ana"));
  EXPECT_FALSE(contact_exists(vault.root(), "ana"));
}

TEST(ContactsMerge, ThreeContactsOfOneNameGolden) {
  ContactsVault vault;
  fs::create_directories(vault.contacts());
  for (const auto& entry : fs::directory_iterator(kGolden / "contacts")) {
    // The merge rewrites and deletes files, so it runs on copies and the stored ones stay as they
    // are.
    fs::copy_file(entry.path(), vault.contacts() / entry.path().filename());
  }
  // A merge stamps updated_at with the current time, so the clock must stand still for the result
  // to match the stored file byte for byte.
  base::FakeClock clock(utc("2025-06-01T12:00:00Z"));
  auto removed = dedupe_contacts(vault.root(), clock);
  ASSERT_TRUE(removed) << removed.error().message();
  EXPECT_EQ(*removed, 2u);
  EXPECT_EQ(vault.files(), (std::vector<std::string>{"ana-lima-2.md", "ana-lower.md"}));
  EXPECT_EQ(read_file(vault.contacts() / "ana-lima-2.md"), read_file(kGolden / "merged-ana-lima-2.md"));
  // The contact that takes no part in the merge must keep its bytes, not merely its meaning.
  EXPECT_EQ(read_file(vault.contacts() / "ana-lower.md"), read_file(kGolden / "contacts" / "ana-lower.md"));
  // A second pass finds no duplicates left, so merging settles after one run.
  EXPECT_EQ(*dedupe_contacts(vault.root(), clock), 0u);
}

// Both names trim to nothing and so count as the same name. The survivor is y.md, created a month
// earlier, although x.md comes first by file name.
TEST(ContactsMerge, BlankNamesAreDuplicates) {
  ContactsVault vault;
  vault.put("x.md", contact_text("''", "2024-02-01T00:00:00Z"));
  vault.put("y.md", contact_text("'  '", "2024-01-01T00:00:00Z"));
  base::FakeClock clock(utc("2025-06-01T12:00:00Z"));
  EXPECT_EQ(*dedupe_contacts(vault.root(), clock), 1u);
  EXPECT_EQ(vault.files(), std::vector<std::string>{"y.md"});
}

TEST(ContactsMerge, AliasesAndBodies) {
  Contact primary{"p", header("Ana"), "Met in Lisbon.\n\n"};
  primary.frontmatter.aliases = {"A", "a"};
  Contact other{"o", header("Ana"), "  Met in Lisbon.  "};
  other.frontmatter.aliases = {"A", "B", "b"};
  other.frontmatter.created_at = utc("2023-05-05T00:00:00Z");
  other.frontmatter.voice_id = 3;
  const base::UtcInstant now = utc("2025-01-01T00:00:00Z");

  Contact merged = merge_contact_fields(primary, other, now);
  EXPECT_EQ(merged.slug, "p");
  // The primary's aliases are kept as they are, even "A" beside "a". From the other contact come
  // those not yet present when case is ignored: "A" is there already, "B" is added, and "b" then
  // repeats "B".
  EXPECT_EQ(merged.frontmatter.aliases, (std::vector<std::string>{"A", "a", "B"}));
  // The primary has no voice, so the other's fills the gap; created_at takes the earlier of the
  // two dates.
  EXPECT_EQ(merged.frontmatter.voice_id, 3);
  EXPECT_EQ(merged.frontmatter.created_at, utc("2023-05-05T00:00:00Z"));
  EXPECT_EQ(merged.frontmatter.updated_at, now);
  // The bodies are equal once trimmed, so the text is not repeated and the primary's keeps its own
  // trailing newlines.
  EXPECT_EQ(merged.body, "Met in Lisbon.\n\n");

  other.body = "Likes tea.";
  // Different bodies are joined with one blank line between them and one newline at the end,
  // whatever blank lines the primary ended with.
  EXPECT_EQ(merge_contact_fields(primary, other, now).body, "Met in Lisbon.\n\nLikes tea.\n");
  other.body = " \n";
  EXPECT_EQ(merge_contact_fields(primary, other, now).body, primary.body);
  primary.body = "\n";
  other.body = "  Likes tea.\n";
  // When the primary's body is blank, the other's is taken over untrimmed, leading spaces
  // included.
  EXPECT_EQ(merge_contact_fields(primary, other, now).body, "  Likes tea.\n");
}

TEST(CalendarSweep, CountsChangedNotesAndSkipsVanishedOnes) {
  ContactsVault vault;
  auto note_path = [&](std::string_view id) { return vault.root() / "meetings" / (std::string(id) + ".md"); };
  for (const char* id : {"A", "B", "C"}) {
    Frontmatter h;
    h.id = id;
    h.title = "Sync";
    h.started_at = utc("2025-01-01T00:00:00Z");
    // B gets no calendar, so that the sweep meets a note it has nothing to clear from.
    if (std::string_view(id) != "B")
      set_extra_key(h.extra, base::yaml::Node::string("calendar"), base::yaml::Node::string("x"));
    ASSERT_TRUE(write_note_file(note_path(id), h, "body\n"));
  }
  int writes = 0;
  // Stands in for the vault's own clearing step: true means the note was changed and written,
  // false that there was nothing to change, and an error is handed to the sweep to judge.
  auto clear = [&](std::string_view id) -> std::expected<bool, VaultError> {
    if (id == "gone") return std::unexpected(VaultError::note_not_found(id));
    auto note = read_note_file(note_path(id));
    if (!note) return std::unexpected(note.error());
    if (!apply_note_calendar(note->frontmatter, std::nullopt, std::nullopt)) return false;
    ++writes;
    if (auto ok = write_note_file(note->path, note->frontmatter, note->body); !ok)
      return std::unexpected(ok.error());
    return true;
  };
  const std::vector<std::string> ids = {"A", "gone", "B", "C"};
  // A and C are counted, B is unchanged, and "gone" is passed over because its error says the note
  // was not found.
  EXPECT_EQ(*clear_calendar_everywhere(ids, clear), 2u);
  EXPECT_EQ(writes, 2);
  EXPECT_EQ(*clear_calendar_everywhere(ids, clear), 0u);
  EXPECT_EQ(writes, 2);

  const std::vector<std::string> broken = {"A", "missing-file", "C"};
  // This id fails while its file is being read, which is an Io error and not a note that was not
  // found, so the sweep reports it instead of skipping it.
  EXPECT_EQ(clear_calendar_everywhere(broken, clear).error().kind(), VaultError::Kind::Io);
}

TEST(CalendarSweep, OverAnOpenVault) {
  ContactsVault temp;
  for (const char* id :
       {"01JP0000000000000000000001", "01JP0000000000000000000002", "01JP0000000000000000000003"}) {
    Frontmatter h;
    h.id = id;
    h.title = "Sync";
    h.started_at = utc("2025-01-01T00:00:00Z");
    // The first and third notes carry a calendar, which gives the count of 2 below.
    if (!std::string_view(id).ends_with('2')) {
      set_extra_key(
          h.extra, base::yaml::Node::string("calendar"),
          base::yaml::Node::mapping({{base::yaml::Node::string("title"), base::yaml::Node::string("Sync")}}));
    }
    set_extra_key(h.extra, base::yaml::Node::string("processing_status"), base::yaml::Node::string("ready"));
    ASSERT_TRUE(write_note_file(temp.root() / "meetings" / (std::string(id) + ".md"), h, "body\n"));
  }
  auto vault = Vault::open(temp.root(), std::nullopt);
  ASSERT_TRUE(vault) << vault.error().message();
  // The sweep over a vault is given no ids, so the notes written straight to disk are indexed
  // first.
  ASSERT_TRUE(scan_and_index(**vault));

  EXPECT_EQ(*clear_calendar_everywhere(**vault), 2u);
  EXPECT_EQ(*clear_calendar_everywhere(**vault), 0u);
  auto note = read_note_file(temp.root() / "meetings" / "01JP0000000000000000000001.md");
  ASSERT_TRUE(note);
  // The calendar key is gone altogether, not left with an empty value, and the unrelated key
  // beside it survives.
  ASSERT_EQ(note->frontmatter.extra.size(), 1u);
  EXPECT_EQ(note->frontmatter.extra[0].key.as_string(), "processing_status");
}

}  // namespace
}  // namespace kelvanto::vault
