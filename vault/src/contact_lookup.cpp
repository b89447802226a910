/*
 * Finds contacts by voice id, or by comparing the words of a participant label with names and
 * aliases. The label words are compared as they come, so they must already have the form
 * name_words gives: lower-cased, without punctuation at the ends. Both searches return the first
 * hit in list order.
 */
#include "kelvanto/vault/contact_lookup.hpp"

#include "kelvanto/base/unicode.hpp"
#include "kelvanto/vault/contacts_vault.hpp"

namespace kelvanto::vault {

namespace unicode = base::unicode;

namespace {

// The piece without the non-alphanumeric characters at either end, lower-cased.
std::string name_word(std::span<const char32_t> piece) {
  std::size_t first = 0;
  std::size_t last = piece.size();
  while (first < last && !unicode::is_alphanumeric(piece[first])) ++first;
  while (last > first && !unicode::is_alphanumeric(piece[last - 1])) --last;
  std::string word;
  for (std::size_t i = first; i < last; ++i) unicode::append_utf8(word, piece[i]);
  return unicode::to_lower(word);
}

}  // namespace

std::expected<std::optional<Contact>, VaultError> find_contact_by_voice(const Vault& vault,
                                                                        std::int64_t voice_id) {
  auto contacts = list_contacts(vault);
  if (!contacts) return std::unexpected(std::move(contacts.error()));
  for (Contact& contact : *contacts) {
    if (contact.frontmatter.voice_id == voice_id) return std::move(contact);
  }
  return std::nullopt;
}

std::vector<std::string> name_words(std::string_view text) {
  const std::vector<char32_t> scalars = unicode::to_scalars(text);
  std::vector<std::string> words;
  std::size_t start = 0;
  // Runs one step past the end so that the last piece is closed too. Repeated white space and lone
  // punctuation give empty words, which are dropped.
  for (std::size_t i = 0; i <= scalars.size(); ++i) {
    if (i < scalars.size() && !unicode::is_white_space(scalars[i])) continue;
    if (std::string word = name_word(std::span(scalars).subspan(start, i - start)); !word.empty())
      words.push_back(std::move(word));
    start = i + 1;
  }
  return words;
}

bool name_matches(std::span<const std::string> label_words, std::string_view candidate) {
  const std::vector<std::string> words = name_words(candidate);
  if (label_words.empty() || label_words.size() > words.size()) return false;
  if (label_words.size() == 1) {
    const std::string& label = label_words.front();
    // A one-word label is tested against the first word only, and a mere prefix needs two
    // characters: "an" matches "Anna Maria", while "a" and "maria" do not.
    return label == words.front() || (unicode::scalar_count(label) >= 2 && words.front().starts_with(label));
  }
  // Prefixes are compared word by word from the front, so "an ma" matches "Anna Maria" but "maria
  // anna" does not.
  for (std::size_t i = 0; i < label_words.size(); ++i)
    if (!words[i].starts_with(label_words[i])) return false;
  return true;
}

// The result points into the caller's contacts and is valid only as long as they are.
const Contact* find_contact_for_participant(std::span<const Contact> contacts,
                                            std::span<const std::string> label_words) {
  for (const Contact& contact : contacts) {
    if (name_matches(label_words, contact.frontmatter.name)) return &contact;
    for (const std::string& alias : contact.frontmatter.aliases)
      if (name_matches(label_words, alias)) return &contact;
  }
  return nullptr;
}

}  // namespace kelvanto::vault
