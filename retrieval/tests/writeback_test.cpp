/*
 * Tests the rules for contact field values and the apply and undo calls that use them, against a
 * fixture vault on disk. A table drives the validator alone; the other tests go through a class
 * that seeds one contact and passes the same lock map, data folder and fixed time to each call.
 * Results are checked in three places: the returned value or error, the contact as read back from
 * the vault, and the audit file. The last tests cover a refused call, an audit file that cannot be
 * opened, and two threads writing to one contact.
 */
#include "kelvanto/retrieval/writeback.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "fixture_vault.hpp"
#include "kelvanto/vault/contacts_vault.hpp"

namespace kelvanto::retrieval {
namespace {

using testing::contact;
using testing::FixtureVault;

// Seconds and nanoseconds since the epoch: 1,773,050,000 s is 2026-03-09 09:53:20 UTC and
// 250,000,000 ns adds the .250, which is the stamp the audit line must show.
const base::UtcInstant kNow{1'773'050'000, 250'000'000};

TEST(ValidateContactField, Rules) {
  struct Case {
    std::string field;
    std::string value;
    std::expected<std::string, std::string> expected;
  };
  // The tail shared by the refusals of an unknown field name; the names stand in alphabetical
  // order.
  const std::string allowed = "; allowed: email, company, role, phone";
  // Several rows pin the order of checks. Trimming comes first, so a newline at the end of the
  // email is accepted while one inside a company name is refused, and a role of blanks and a tab
  // counts as empty. Field names match exactly, so "Email" is refused, but the case of the value
  // is kept.
  const Case cases[] = {
      {"email", "  ana@example.com \n", "ana@example.com"},
      {"email", "Ana@Example.COM", "Ana@Example.COM"},
      {"notes", "x", std::unexpected("field \"notes\" is not writable" + allowed)},
      {"name", "x", std::unexpected("field \"name\" is not writable" + allowed)},
      {"Email", "a@b.c", std::unexpected("field \"Email\" is not writable" + allowed)},
      {"role", " \t ", std::unexpected(std::string("value must not be empty"))},
      {"role", std::string(200, 'r'), std::string(200, 'r')},
      {"role", std::string(201, 'r'), std::unexpected(std::string("value too long (max 200 characters)"))},
      {"role",
       [] {
         std::string s;
         // Each "é" is two bytes in UTF-8, so the value has 400 bytes but 200 characters;
         // accepting it shows that the limit counts characters.
         for (int i = 0; i < 200; ++i) s += "\u00e9";
         return s;
       }(),
       [] {
         std::string s;
         for (int i = 0; i < 200; ++i) s += "\u00e9";
         return s;
       }()},
      {"company", "Acme\nInc",
       std::unexpected(std::string("value must not contain control characters or newlines"))},
      {"company", "Acme\u0085Inc",
       std::unexpected(std::string("value must not contain control characters or newlines"))},
      {"email", "ana @example.com", std::unexpected(std::string("email must not contain spaces"))},
      {"email", "ana\u00a0x@example.com", std::unexpected(std::string("email must not contain spaces"))},
      {"email", "ana.example.com", std::unexpected(std::string("email must contain exactly one \"@\""))},
      {"email", "a@b@c.d", std::unexpected(std::string("email must contain exactly one \"@\""))},
      {"email", "@example.com", std::unexpected(std::string("email is missing the part before \"@\""))},
      {"email", "ana@example",
       std::unexpected(std::string("email domain must contain a dot (e.g. example.com)"))},
      {"email", "ana@", std::unexpected(std::string("email domain must contain a dot (e.g. example.com)"))},
      {"email", "ana@.example.com", std::unexpected(std::string("email domain is malformed"))},
      {"email", "ana@example.", std::unexpected(std::string("email domain is malformed"))},
      {"email", "ana@example.com.", "ana@example.com."},
      {"phone", "+1 (555) 010-2030.", "+1 (555) 010-2030."},
      {"phone", "+()", std::unexpected(std::string("phone must contain at least one digit"))},
      {"phone", "555-0100 ext 4",
       std::unexpected(std::string("phone may only contain digits and + - ( ) . and spaces"))},
  };
  for (const Case& c : cases) {
    auto result = validate_contact_field(c.field, c.value);
    if (c.expected) {
      // Comparing the whole result with a string is false when it holds an error, so a wrongly
      // refused value fails here without being dereferenced.
      EXPECT_EQ(result, *c.expected) << c.field << " " << c.value;
    } else {
      // This has to stop the test, because reading error() from a result that holds a value is
      // undefined.
      ASSERT_FALSE(result) << c.field << " " << c.value;
      EXPECT_EQ(result.error().message, c.expected.error()) << c.field << " " << c.value;
    }
  }
}

// Googletest builds a new object for each test, so each starts with its own vault, lock map and
// unchanged contact.
class Writeback : public ::testing::Test {
 public:
  Writeback() {
    auto ana = contact("Ana Lee");
    ana.role = "Lead";
    ana.aliases = {"Ana"};
    // A key with no field of its own in the contact type; a rewrite of the note has to carry it
    // through.
    ana.extra.push_back({base::yaml::Node::string("pronouns"), base::yaml::Node::string("she/her")});
    fixture.add_contact("ana-lee", ana, "Met at the offsite.\n");
  }

  std::expected<AppliedContactUpdate, RetrievalError> apply(std::string slug, std::string field,
                                                            std::string value) {
    return commit_contact_update(fixture.vault(), locks, fixture.data_dir(), {slug, field, value}, kNow);
  }
  // A `previous` of nullopt stands for a field that had no value before the change, so undoing
  // clears it.
  std::expected<vault::Contact, RetrievalError> undo(std::string slug, std::string field,
                                                     std::optional<std::string> previous) {
    return revert_contact_update(fixture.vault(), locks, fixture.data_dir(), {slug, field, previous}, kNow);
  }
  // Two wrapper layers are taken off without a check, so use this only while the contact is known
  // to exist and parse.
  vault::Contact ana() { return **vault::read_contact(fixture.vault(), "ana-lee"); }
  std::vector<nlohmann::ordered_json> audit() {
    // The ordered JSON type keeps keys as they stand in the file, which lets a test compare a
    // whole dumped line.
    std::vector<nlohmann::ordered_json> lines;
    std::istringstream in(fixture.read_file(fixture.data_dir() / kWritebackAuditFileName));
    // One document per line; parse throws on a torn or mixed line, so the test fails rather than
    // skipping it.
    for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::ordered_json::parse(line));
    return lines;
  }

  FixtureVault fixture;
  // Shared by all calls of a test, including those from two threads; separate maps would not
  // exclude one another.
  vault::NoteLockMap locks;
};

TEST_F(Writeback, ApplyThenUndoRestoresAndAudits) {
  // Kept to compare the parts an apply must leave alone: the body, the extra keys and the aliases.
  const auto before = ana();
  auto applied = apply("ana-lee", "email", "  ana@example.com  ");
  ASSERT_TRUE(applied) << applied.error().message;
  EXPECT_EQ(applied->previous_value, std::nullopt);
  EXPECT_EQ(applied->new_value, "ana@example.com");
  auto after = ana();
  EXPECT_EQ(after.frontmatter.email, "ana@example.com");
  // The stamp is the time passed in, not the clock, which makes this exact comparison possible.
  EXPECT_EQ(after.frontmatter.updated_at, kNow);
  EXPECT_EQ(after.body, before.body);
  EXPECT_EQ(after.frontmatter.extra, before.frontmatter.extra);
  EXPECT_EQ(after.frontmatter.aliases, before.frontmatter.aliases);

  // A second change to another field, made before the undo, shows that undoing the email does not
  // bring back the whole older note.
  auto role = apply("ana-lee", "role", "Director");
  ASSERT_TRUE(role);
  EXPECT_EQ(role->previous_value, "Lead");

  auto undone = undo("ana-lee", "email", std::nullopt);
  ASSERT_TRUE(undone) << undone.error().message;
  EXPECT_EQ(undone->frontmatter.email, std::nullopt);
  EXPECT_EQ(undone->frontmatter.role, "Director");

  const auto lines = audit();
  // Two applies and one undo, each adding a line; the undo appends and does not remove the line it
  // reverses.
  ASSERT_EQ(lines.size(), 3u);
  // Comparing the text fixes the key order, the millisecond stamp and the use of null for a field
  // that had no value.
  EXPECT_EQ(lines[0].dump(),
            R"({"ts":"2026-03-09T09:53:20.250+00:00","action":"apply","source":"chat",)"
            R"("slug":"ana-lee","field":"email","old_value":null,"new_value":"ana@example.com"})");
  EXPECT_EQ(lines[1]["old_value"], "Lead");
  EXPECT_EQ(lines[2]["action"], "undo");
  // For an undo, the old value is the one being taken away and the new value is the restored one,
  // here null.
  EXPECT_EQ(lines[2]["old_value"], "ana@example.com");
  EXPECT_EQ(lines[2]["new_value"], nullptr);

  struct stat info {};
  ASSERT_EQ(::stat((fixture.data_dir() / kWritebackAuditFileName).c_str(), &info), 0);
  // The mask drops the file type bits; what is left must be read and write for the owner alone.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(Writeback, RefusalsWriteNothing) {
  struct Case {
    // Takes the test object as an argument so that the table can be built before any call is made.
    std::function<bool(Writeback&)> call;  // true when it failed with `message`
    std::string message;
  };
  const auto apply_fails = [](std::string slug, std::string field, std::string value, std::string message) {
    // Captures by copy, since the maker's parameters are gone by the time the stored function
    // runs.
    return Case{[=](Writeback& t) {
                  auto r = t.apply(slug, field, value);
                  return !r && r.error().message == message;
                },
                message};
  };
  const auto undo_fails = [](std::string slug, std::string field, std::optional<std::string> previous,
                             std::string message) {
    return Case{[=](Writeback& t) {
                  auto r = t.undo(slug, field, previous);
                  return !r && r.error().message == message;
                },
                message};
  };
  const std::string slug_rule = " (expected lowercase letters, digits, and hyphens)";
  // An empty slug passes the spelling rule and is reported as an unknown contact. Undo checks its
  // value too: an empty string is refused, so only nullopt can clear a field, and its refusal of a
  // field name leaves out the list of allowed ones.
  const Case cases[] = {
      apply_fails("Ana-lee", "email", "a@b.co", "invalid contact slug \"Ana-lee\"" + slug_rule),
      apply_fails("ana lee", "email", "a@b.co", "invalid contact slug \"ana lee\"" + slug_rule),
      apply_fails("../ana", "email", "a@b.co", "invalid contact slug \"../ana\"" + slug_rule),
      apply_fails("a\"b", "email", "a@b.co", "invalid contact slug \"a\\\"b\"" + slug_rule),
      apply_fails("", "email", "a@b.co", "no contact with slug \"\""),
      apply_fails("bob", "email", "a@b.co", "no contact with slug \"bob\""),
      apply_fails("ana-lee", "notes", "x",
                  "field \"notes\" is not writable; allowed: email, company, role, phone"),
      apply_fails("ana-lee", "phone", "call me", "phone may only contain digits and + - ( ) . and spaces"),
      undo_fails("ana-lee", "notes", std::nullopt, "field \"notes\" is not writable"),
      undo_fails("ana-lee", "role", std::string(""), "value must not be empty"),
      undo_fails("ana.lee", "role", std::nullopt, "invalid contact slug \"ana.lee\"" + slug_rule),
      undo_fails("nobody", "role", std::nullopt, "no contact with slug \"nobody\""),
  };
  const auto file = fixture.root() / "contacts" / "ana-lee.md";
  // Taken before the calls, so that the comparison after them covers the whole file byte for byte.
  const std::string stored = fixture.read_file(file);
  for (const Case& c : cases) EXPECT_TRUE(c.call(*this)) << c.message;
  EXPECT_EQ(fixture.read_file(file), stored);
  // Not even an empty audit file may appear, so a refusal has to come before the file is opened.
  EXPECT_FALSE(std::filesystem::exists(fixture.data_dir() / kWritebackAuditFileName));
}

TEST_F(Writeback, AnUnwritableDataFolderFailsAfterTheRewrite) {
  std::filesystem::create_directories(fixture.data_dir());
  // Opening a directory for writing fails with EISDIR, number 21 on Linux, whatever rights the
  // user running the test has.
  std::filesystem::create_directory(fixture.data_dir() /
                                    kWritebackAuditFileName);  // cannot be opened for writing
  auto applied = apply("ana-lee", "company", "Acme");
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().kind, RetrievalError::Kind::audit);
  EXPECT_EQ(applied.error().message, "Is a directory (os error 21)");
  // The contact is rewritten before the audit line and is not rolled back, so a caller that gets
  // an audit error must expect the new value to be in place.
  EXPECT_EQ(ana().frontmatter.company, "Acme");
}

TEST_F(Writeback, ConcurrentAppliesKeepEveryChange) {
  // Each thread changes its own field of the one contact; the per-slug lock keeps both.
  constexpr int kRounds = 40;
  // Both threads rewrite the same note, so a read and write that were not under one lock could
  // drop the other thread's field.
  std::thread email([&] {
    for (int i = 0; i < kRounds; ++i)
      ASSERT_TRUE(apply("ana-lee", "email", "a" + std::to_string(i) + "@x.io"));
  });
  std::thread phone([&] {
    for (int i = 0; i < kRounds; ++i) ASSERT_TRUE(apply("ana-lee", "phone", "555 " + std::to_string(i)));
  });
  email.join();
  phone.join();
  const auto final = ana();
  // Rounds run from 0 to 39, so the last value of each thread must survive whichever thread
  // finishes last.
  EXPECT_EQ(final.frontmatter.email, "a39@x.io");
  EXPECT_EQ(final.frontmatter.phone, "555 39");
  EXPECT_EQ(final.frontmatter.role, "Lead");
  // 2 × 40 = 80 lines, each of which also had to parse, so appends were neither lost nor mixed.
  EXPECT_EQ(audit().size(), 2u * kRounds);
}

}  // namespace
}  // namespace kelvanto::retrieval
