#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "kelvanto/base/clock.hpp"
#include "kelvanto/vault/contacts.hpp"
#include "kelvanto/vault/error.hpp"

// The people directory as a whole: listing, lookups, deletion and the merge of duplicates.
// Each takes the vault root.
namespace kelvanto::vault {

inline constexpr std::string_view kContactsLogTarget = "kelvanto_vault::contacts";

// Every readable contact, ordered by lower-cased name (bytes), folder order among equals.
// Unreadable files are skipped with a warning; no folder means no contacts.
std::expected<std::vector<Contact>, VaultError> list_contacts(const std::filesystem::path& root);

// Nothing when the file does not exist or the slug names no file.
std::expected<std::optional<Contact>, VaultError> read_contact(const std::filesystem::path& root,
                                                               std::string_view slug);

// The first contact, in listing order, whose trimmed name equals the trimmed `name` byte for
// byte. Aliases do not count.
std::expected<std::optional<Contact>, VaultError> find_contact_by_name(const std::filesystem::path& root,
                                                                       std::string_view name);
// The same over a listing already made.
const Contact* find_contact_by_name(std::span<const Contact> contacts, std::string_view name);

// Whether the file's metadata can be read.
bool contact_exists(const std::filesystem::path& root, std::string_view slug);

// A missing file is not an error.
std::expected<void, VaultError> delete_contact(const std::filesystem::path& root, std::string_view slug);

// Merges contacts whose trimmed names are equal into the earliest created one and deletes the
// others; returns how many files were deleted.
std::expected<std::size_t, VaultError> dedupe_contacts(const std::filesystem::path& root, base::Clock& clock);

}  // namespace kelvanto::vault
