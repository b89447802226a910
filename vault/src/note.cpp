/*
 * Loads one note file by splitting its text at the fences and parsing the header; the first step
 * that fails decides the error.
 */
#include "kelvanto/vault/note.hpp"

#include "file_read.hpp"
#include "kelvanto/vault/fences.hpp"

namespace kelvanto::vault {

std::expected<Note, VaultError> read_note_file(const std::filesystem::path& path) {
  auto text = read_utf8_file(path);
  if (!text) return std::unexpected(text.error());
  auto fenced = split_fences(*text);
  if (!fenced) return std::unexpected(VaultError::frontmatter_missing(path));
  auto header = parse_frontmatter(fenced->header);
  if (!header) return std::unexpected(header.error());
  // Kept in the header because write_note_file passes it to join_fences when the note is written
  // again.
  header->crlf = starts_with_crlf_line(*text);
  return Note{path, std::move(*header), std::move(fenced->body)};
}

}  // namespace kelvanto::vault
