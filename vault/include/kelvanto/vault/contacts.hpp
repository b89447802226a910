#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvanto/base/rfc3339.hpp"
#include "kelvanto/vault/error.hpp"
#include "kelvanto/vault/frontmatter.hpp"

// Contact files: one Markdown file per person, `contacts/<slug>.md` under the vault root, with
// a YAML header between "---" fences like a note.
namespace kelvanto::vault {

struct ContactFrontmatter {
  std::string name;
  std::optional<std::string> company;
  std::optional<std::string> email;
  std::optional<std::string> role;
  std::optional<std::string> phone;
  std::vector<std::string> aliases;
  std::optional<std::int64_t> voice_id;  // the person's enrolled voice in the voice gallery
  base::UtcInstant created_at;
  base::UtcInstant updated_at;
  ExtraMap extra;     // every other key, in file order
  bool crlf = false;  // the file's lines end in "\r\n" (its opening fence does); a rewrite keeps that

  friend bool operator==(const ContactFrontmatter&, const ContactFrontmatter&) = default;
};

struct Contact {
  std::string slug;  // the file name without ".md"; empty when the name is not UTF-8
  ContactFrontmatter frontmatter;
  std::string body;  // as stored

  friend bool operator==(const Contact&, const Contact&) = default;
};

// A slug names one file directly inside `contacts/`, so one holding "/" (or a NUL) names none.
bool is_contact_slug(std::string_view slug);

std::expected<ContactFrontmatter, VaultError> parse_contact_frontmatter(std::string_view header_text);
// Keys in table order; optional keys left out when absent, `aliases` when empty.
std::expected<std::string, VaultError> render_contact_frontmatter(const ContactFrontmatter& header);

std::expected<Contact, VaultError> read_contact_file(const std::filesystem::path& path);

// Replaces `contacts/<slug>.md` through "<slug>.md.tmp", flushed to the device before the
// rename; writers of one file in this process take turns. `updated_at` is written as given.
std::expected<void, VaultError> write_contact_file(const std::filesystem::path& root, std::string_view slug,
                                                   const ContactFrontmatter& header, std::string_view body);

}  // namespace kelvanto::vault
