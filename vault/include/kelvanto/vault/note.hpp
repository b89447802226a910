#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "kelvanto/vault/error.hpp"
#include "kelvanto/vault/frontmatter.hpp"

namespace kelvanto::vault {

// A note file as read.
struct Note {
  std::filesystem::path path;  // as given to the reader
  Frontmatter frontmatter;
  std::string body;  // the Markdown after the header, exactly as stored
};

// Reads and parses one note file; takes no lock. Unreadable or non-UTF-8 files are `Io`,
// missing fences `FrontmatterMissing`, a header that does not fit `Yaml`.
std::expected<Note, VaultError> read_note_file(const std::filesystem::path& path);

}  // namespace kelvanto::vault
