/*
 * Lists, looks up, deletes and merges the contact files of a vault. Listing reads the folder and
 * sorts by lower-cased name; the lookup by name and the dedupe start from that list, while lookups
 * by slug go straight to the path. A slug that fails is_contact_slug is treated as a contact that
 * does not exist, not as an error. Dedupe merges contacts with the same trimmed name into the
 * oldest, writes it, then deletes the others.
 */
#include "kelvanto/vault/contacts_folder.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>

#include "kelvanto/base/log.hpp"
#include "kelvanto/base/unicode.hpp"
#include "kelvanto/vault/contacts_merge.hpp"
#include "kelvanto/vault/note_files.hpp"

namespace kelvanto::vault {

namespace fs = std::filesystem;

namespace {

bool file_missing(const fs::path& path) {
  struct stat info;
  // lstat does not follow links, so a dangling symlink counts as present and its read failure
  // stays an error.
  return ::lstat(path.c_str(), &info) != 0 && errno == ENOENT;
}

}  // namespace

std::expected<std::vector<Contact>, VaultError> list_contacts(const fs::path& root) {
  const fs::path folder = root / "contacts";
  std::error_code error;
  fs::directory_iterator entries(folder, error);
  if (error == std::errc::no_such_file_or_directory) return std::vector<Contact>();
  if (error) return std::unexpected(VaultError::io(base::IoError{error}));

  std::vector<Contact> contacts;
  for (const fs::directory_iterator end; entries != end; entries.increment(error)) {
    if (error) break;
    const fs::path& path = entries->path();
    if (path.extension() != ".md") continue;
    auto contact = read_contact_file(path);
    // One bad file is logged and left out, so it does not keep the others from being listed.
    if (!contact) {
      base::log::warn(kContactsLogTarget, "skipping unreadable contact {}: {}", path.string(),
                      contact.error().message());
      continue;
    }
    contacts.push_back(std::move(*contact));
  }
  // A failed increment turns the iterator into the end iterator, so the loop can finish without
  // reaching its own check; this one catches that.
  if (error) return std::unexpected(VaultError::io(base::IoError{error}));

  // Each name is lower-cased once and paired with its index, so sorting does not move whole
  // contacts. Equal names keep directory order.
  std::vector<std::pair<std::string, std::size_t>> keys;
  keys.reserve(contacts.size());
  for (std::size_t i = 0; i < contacts.size(); ++i) {
    keys.emplace_back(base::unicode::to_lower(contacts[i].frontmatter.name), i);
  }
  std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<Contact> sorted;
  sorted.reserve(contacts.size());
  for (const auto& key : keys) sorted.push_back(std::move(contacts[key.second]));
  return sorted;
}

std::expected<std::optional<Contact>, VaultError> read_contact(const fs::path& root, std::string_view slug) {
  if (!is_contact_slug(slug)) return std::nullopt;
  const fs::path path = contact_path(root, slug);
  auto contact = read_contact_file(path);
  if (contact) return std::move(*contact);
  // Only an I/O error with nothing at the path means there is no such contact; a file that is
  // there but cannot be read or parsed is reported.
  if (contact.error().kind() == VaultError::Kind::Io && file_missing(path)) return std::nullopt;
  return std::unexpected(std::move(contact.error()));
}

const Contact* find_contact_by_name(std::span<const Contact> contacts, std::string_view name) {
  const std::string_view wanted = base::unicode::trim(name);
  for (const Contact& contact : contacts) {
    // Case counts here, and with several matches the first in list order wins.
    if (base::unicode::trim(contact.frontmatter.name) == wanted) return &contact;
  }
  return nullptr;
}

std::expected<std::optional<Contact>, VaultError> find_contact_by_name(const fs::path& root,
                                                                       std::string_view name) {
  auto contacts = list_contacts(root);
  if (!contacts) return std::unexpected(std::move(contacts.error()));
  if (const Contact* found = find_contact_by_name(*contacts, name)) return *found;
  return std::nullopt;
}

bool contact_exists(const fs::path& root, std::string_view slug) {
  if (!is_contact_slug(slug)) return false;
  struct stat info;
  return ::stat(contact_path(root, slug).c_str(), &info) == 0;
}

std::expected<void, VaultError> delete_contact(const fs::path& root, std::string_view slug) {
  if (!is_contact_slug(slug)) return {};
  // A file that is already gone counts as deleted, so the call can be repeated.
  if (::unlink(contact_path(root, slug).c_str()) != 0 && errno != ENOENT) {
    return std::unexpected(VaultError::io(base::IoError::from_errno(errno)));
  }
  return {};
}

std::expected<std::size_t, VaultError> dedupe_contacts(const fs::path& root, base::Clock& clock) {
  const base::UtcInstant now = clock.now_utc();
  auto contacts = list_contacts(root);
  if (!contacts) return std::unexpected(std::move(contacts.error()));

  // A contact whose file name is not UTF-8 has no slug to write or delete it by, so it stays
  // out of the merge rather than have its data moved to a file nobody lists.
  std::map<std::string, std::vector<Contact>> groups;
  for (Contact& contact : *contacts) {
    if (contact.slug.empty()) continue;
    groups[std::string(base::unicode::trim(contact.frontmatter.name))].push_back(std::move(contact));
  }

  std::size_t deleted = 0;
  for (auto& [name, group] : groups) {
    if (group.size() < 2) continue;
    std::stable_sort(group.begin(), group.end(), [](const Contact& a, const Contact& b) {
      // Oldest first with the slug as tie-break, so the choice of survivor does not depend on
      // directory order.
      if (a.frontmatter.created_at != b.frontmatter.created_at)
        return a.frontmatter.created_at < b.frontmatter.created_at;
      return a.slug < b.slug;
    });
    Contact survivor = group.front();
    // Optional fields stay with the oldest contact that has them: if the first has no email, the
    // second has x and the third y, the result holds x.
    for (std::size_t i = 1; i < group.size(); ++i) survivor = merge_contact_fields(survivor, group[i], now);
    // Written before the deletions, so a failed write leaves the other files of this group in
    // place.
    if (auto written = write_contact_file(root, survivor.slug, survivor.frontmatter, survivor.body);
        !written) {
      return std::unexpected(std::move(written.error()));
    }
    for (std::size_t i = 1; i < group.size(); ++i) {
      if (auto removed = delete_contact(root, group[i].slug); !removed) {
        return std::unexpected(std::move(removed.error()));
      }
      ++deleted;
    }
  }
  return deleted;
}

}  // namespace kelvanto::vault
