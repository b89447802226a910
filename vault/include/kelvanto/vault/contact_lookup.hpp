#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kelvanto/vault/contacts.hpp"
#include "kelvanto/vault/error.hpp"

// Which contact owns an enrolled voice, and which contact a participant label of a meeting
// refers to.
namespace kelvanto::vault {

class Vault;

// The first contact, in listing order, whose `voice_id` is `voice_id`.
std::expected<std::optional<Contact>, VaultError> find_contact_by_voice(const Vault& vault,
                                                                        std::int64_t voice_id);

// The text split at white space, each piece without the non-alphanumeric characters at its ends,
// lower-cased; empty pieces dropped: "(Team-Lead)  ops," gives "team-lead" and "ops".
std::vector<std::string> name_words(std::string_view text);

// One label word matches the candidate's first word exactly, or as a prefix of at least two
// characters; several label words must each begin the candidate's word at the same position.
bool name_matches(std::span<const std::string> label_words, std::string_view candidate);

// The first contact whose name or one of whose aliases matches; nullptr when none does. The
// result points into `contacts`, so a caller can look on after it for a second match.
const Contact* find_contact_for_participant(std::span<const Contact> contacts,
                                            std::span<const std::string> label_words);

}  // namespace kelvanto::vault
