// Finding contacts by enrolled voice and by a meeting's participant label.
#include "kelvanto/vault/contact_lookup.hpp"

#include <gtest/gtest.h>

#include "index_test_support.hpp"

namespace kelvanto::vault {
namespace {

using testing::TempVault;

// Both stamps are one fixed instant, so the contacts of a test differ just by what it passes in.
Contact contact(std::string slug, std::string name, std::vector<std::string> aliases = {},
                std::optional<std::int64_t> voice = std::nullopt) {
  Contact c;
  c.slug = std::move(slug);
  c.frontmatter.name = std::move(name);
  c.frontmatter.aliases = std::move(aliases);
  c.frontmatter.voice_id = voice;
  c.frontmatter.created_at = testing::utc("2025-01-01T00:00:00Z");
  c.frontmatter.updated_at = c.frontmatter.created_at;
  return c;
}

// Words split at whitespace, the no-break space U+00A0 and the ideographic space U+3000 included.
// Punctuation goes from both ends of a word but stays inside, so "(Team-Lead)" gives "team-lead".
// Lower-casing reaches past ASCII (É to é), and a piece of nothing but punctuation, like "--",
// gives no word.
TEST(ContactLookup, NameWords) {
  EXPECT_EQ(name_words("(Team-Lead)  ops,"), (std::vector<std::string>{"team-lead", "ops"}));
  EXPECT_EQ(name_words("\u00a0 \u00c9MILE\u3000[Dupont] -- "),
            (std::vector<std::string>{"\u00e9mile", "dupont"}));
  EXPECT_TRUE(name_words(" ... ").empty());
}

TEST(ContactLookup, LabelsMatchNamesWordByWord) {
  struct Case {
    const char* label;
    const char* candidate;
    bool matches;
  };
  // A label word has to begin the candidate's word at the same position: "prod l" fits "Production
  // Lead Team" as prod/production and l/lead, with Team left over. "lima" fails because it is held
  // against "Ana", and "a lima" fails because "lima" is longer than "Lim".
  const Case cases[] = {
      {"prod", "Production Lead", true},
      {"p", "Production Lead", false},  // one letter alone is too little
      {"production", "Production Lead", true},
      {"Ana,", "ana lima", true},
      {"(Ana)", "Ana Lima", true},
      {"lima", "Ana Lima", false},
      {"prod l", "Production Lead Team", true},
      {"p l", "Production Lead", true},  // initials count position by position
      {"a lima", "Ana Lim", false},
      {"ana lima x", "Ana Lima", false},
      {"", "Ana Lima", false},
      {"ana", "", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(name_matches(name_words(c.label), c.candidate), c.matches) << c.label << " / " << c.candidate;
  }
}

TEST(ContactLookup, ParticipantsFindTheFirstContactByNameOrAlias) {
  const std::vector<Contact> contacts = {contact("bo", "Bo Chen", {"Robert"}), contact("ana", "Ana Lima"),
                                         contact("ana-2", "Ana Souza")};
  // "robert" does not fit the name "Bo Chen", so this hit can come from the alias alone.
  const Contact* by_alias = find_contact_for_participant(contacts, name_words("robert"));
  ASSERT_NE(by_alias, nullptr);
  EXPECT_EQ(by_alias->slug, "bo");

  const Contact* first = find_contact_for_participant(contacts, name_words("Ana"));
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->slug, "ana");
  // Looking on after the hit finds the second Ana, so a caller can tell the label is ambiguous.
  const std::span<const Contact> rest = std::span(contacts).subspan(first - contacts.data() + 1);
  // The result points into the caller's own contacts, which is what lets its offset from data()
  // mark where to look on.
  const Contact* second = find_contact_for_participant(rest, name_words("Ana"));
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->slug, "ana-2");

  EXPECT_EQ(find_contact_for_participant(contacts, name_words("Ana Lima Jr")), nullptr);
}

TEST(ContactLookup, VoiceOwnerIsTheFirstInListingOrder) {
  TempVault temp;
  // Zed is written before Amy with the same voice, so finding Amy shows that the order of the
  // listing decides, not the order of writing.
  for (const Contact& c : {contact("zed", "Zed Voice", {}, 7), contact("amy", "Amy Voice", {}, 7),
                           contact("bob", "Bob Other", {}, 8), contact("cy", "Cy None")}) {
    ASSERT_TRUE(write_contact_file(temp.root(), c.slug, c.frontmatter, "").has_value());
  }
  auto found = find_contact_by_voice(temp.vault(), 7);
  ASSERT_TRUE(found.has_value() && found->has_value());
  EXPECT_EQ((*found)->slug, "amy");
  EXPECT_EQ((*find_contact_by_voice(temp.vault(), 8))->slug, "bob");
  // A voice nobody enrolled is a successful lookup with no contact, not an error.
  EXPECT_FALSE(find_contact_by_voice(temp.vault(), 9)->has_value());
}

}  // namespace
}  // namespace kelvanto::vault
