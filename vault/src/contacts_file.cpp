/*
 * Reads and writes a contact as a Markdown file with a fenced YAML header and a body. Reading
 * splits the fences, parses the header and takes the slug from the file name. Writing renders the
 * whole text first and only then replaces the file atomically under a per-file lock, so a header
 * that cannot be rendered leaves the old file as it was.
 */
#include <cerrno>
#include <map>
#include <memory>
#include <mutex>

#include "file_read.hpp"
#include "kelvanto/base/atomic_file.hpp"
#include "kelvanto/base/unicode.hpp"
#include "kelvanto/platform/file_sync.hpp"
#include "kelvanto/vault/contacts.hpp"
#include "kelvanto/vault/fences.hpp"
#include "kelvanto/vault/note_files.hpp"

namespace kelvanto::vault {

namespace fs = std::filesystem;

namespace {

// Writers of one contact file share its temporary name, so they must not overlap: one lock per
// file, kept for the life of the process.
std::mutex& write_lock_for(const fs::path& file) {
  static std::mutex guard;
  static std::map<std::string, std::unique_ptr<std::mutex>> locks;
  std::error_code error;
  // A relative and an absolute spelling must give the same key, or two writers of one file would
  // hold different mutexes.
  fs::path key = fs::absolute(file, error);
  if (error) key = file;
  std::lock_guard lock(guard);
  std::unique_ptr<std::mutex>& slot = locks[key.lexically_normal().native()];
  // Entries are never erased, so the returned reference stays valid after the map's own lock is
  // released.
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

}  // namespace

bool is_contact_slug(std::string_view slug) {
  // A slash would add a path component, and a NUL would end the path early in system calls.
  return slug.find('/') == std::string_view::npos && slug.find('\0') == std::string_view::npos;
}

std::expected<Contact, VaultError> read_contact_file(const fs::path& path) {
  auto text = read_utf8_file(path);
  if (!text) return std::unexpected(std::move(text.error()));
  auto fenced = split_fences(*text);
  if (!fenced) return std::unexpected(VaultError::frontmatter_missing(path));
  auto header = parse_contact_frontmatter(fenced->header);
  if (!header) return std::unexpected(std::move(header.error()));
  // Remembered in the header because write_contact_file passes it to join_fences.
  header->crlf = starts_with_crlf_line(*text);
  const std::string stem = path.stem().native();
  // An empty slug marks a file name that is not valid UTF-8; dedupe_contacts leaves such contacts
  // alone.
  return Contact{base::unicode::is_valid_utf8(stem) ? stem : std::string(), std::move(*header),
                 std::move(fenced->body)};
}

std::expected<void, VaultError> write_contact_file(const fs::path& root, std::string_view slug,
                                                   const ContactFrontmatter& header, std::string_view body) {
  if (!is_contact_slug(slug)) return std::unexpected(VaultError::io(base::IoError::from_errno(EINVAL)));
  const fs::path path = contact_path(root, slug);
  std::error_code error;
  fs::create_directories(path.parent_path(), error);
  if (error) return std::unexpected(VaultError::io(base::IoError{error}));

  auto yaml_text = render_contact_frontmatter(header);
  if (!yaml_text) return std::unexpected(std::move(yaml_text.error()));
  auto text = join_fences(*yaml_text, body, header.crlf);
  if (!text) return std::unexpected(std::move(text.error()));

  base::AtomicWriteOptions options;
  options.temp_name = std::string(slug) + ".md.tmp";
  options.sync = platform::full_sync;
  std::lock_guard lock(write_lock_for(path));
  if (auto written = base::write_file_atomically(path, *text, options); !written) {
    return std::unexpected(VaultError::io(written.error()));
  }
  return {};
}

}  // namespace kelvanto::vault
