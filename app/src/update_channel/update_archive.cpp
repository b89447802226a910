/*
 * Unpacks a gzip-compressed tar archive from memory into a staging folder with libarchive. A
 * reader pulls the bytes through a callback, and each entry passes the limits, the path rules and
 * the type rules before a disk writer creates it under the staging folder. The first failure ends
 * the run with a message, and entries already written stay where they are, so the staging folder's
 * contents count only after success.
 */
#include "kelvanto/app/update_channel/update_archive.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <memory>
#include <optional>
#include <vector>

namespace kelvanto::app::update_channel {
namespace {

constexpr std::size_t kReadBytes = 32 * 1024;
constexpr std::string_view kRoot = "Kelvanto.app";
constexpr int kUnpackerRefusal = -1;

// The free functions also close an archive that is still open, so an early return needs no
// clean-up of its own.
struct ReadDeleter {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct WriteDeleter {
  void operator()(archive* a) const { archive_write_free(a); }
};

// Hands the archive to the reader from memory, 32 KiB at a time.
struct MemorySource {
  std::string_view bytes;
  std::size_t offset = 0;
};

// A length of zero tells libarchive that the input has ended, which is what min() gives once the
// offset reaches the size. The buffer points straight into the caller's bytes, so these must stay
// alive while the reader is in use.
la_ssize_t read_piece(archive*, void* user, const void** buffer) {
  auto* source = static_cast<MemorySource*>(user);
  const std::size_t length = std::min(kReadBytes, source->bytes.size() - source->offset);
  *buffer = source->bytes.data() + source->offset;
  source->offset += length;
  return static_cast<la_ssize_t>(length);
}

// libarchive may have no text for an error, and a std::string must not be built from a null
// pointer.
std::string reader_text(archive* a) {
  const char* text = archive_error_string(a);
  return text ? text : "unknown archive error";
}

std::unexpected<std::string> invalid(std::string_view cause) {
  return std::unexpected(fmt::format("The signed update archive is invalid: {}", cause));
}

// The entry's path as plain components under the root, or nothing when it breaks the rules.
std::optional<std::string> safe_relative_path(std::string_view path) {
  if (path.starts_with('/')) return std::nullopt;
  std::vector<std::string_view> components;
  while (!path.empty()) {
    const std::size_t slash = path.find('/');
    const std::string_view component = path.substr(0, slash);
    // Doubled slashes and inner "." components are dropped, but a leading "." is kept and then
    // fails the root test. So "Kelvanto.app//a/./b" becomes "Kelvanto.app/a/b", while
    // "./Kelvanto.app" is refused.
    if (!component.empty() && !(component == "." && !components.empty())) components.push_back(component);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  if (components.empty() || components.front() != kRoot) return std::nullopt;
  std::string joined(kRoot);
  for (std::size_t i = 1; i < components.size(); ++i) {
    // This refuses "..", and with it each name below the root that starts with a dot, hidden files
    // included.
    if (components[i].starts_with('.')) return std::nullopt;
    joined += '/';
    joined += components[i];
  }
  return joined;
}

bool plain_type(archive_entry* entry) {
  const mode_t type = archive_entry_filetype(entry);
  if (type != AE_IFREG && type != AE_IFDIR) return false;
  // A tar hard link can be reported with a regular file type, so the link fields are checked as
  // well as the type. Sparse files are refused too.
  return archive_entry_hardlink(entry) == nullptr && archive_entry_symlink(entry) == nullptr &&
         archive_entry_sparse_count(entry) == 0;
}

std::expected<void, std::string> copy_data(archive* reader, archive* writer) {
  const void* block = nullptr;
  std::size_t size = 0;
  la_int64_t offset = 0;
  while (true) {
    const int status = archive_read_data_block(reader, &block, &size, &offset);
    if (status == ARCHIVE_EOF) return {};
    // libarchive's codes grow more negative with severity, so this lets warnings pass and stops at
    // failed or fatal results. The same test is used for the other calls in the loop.
    if (status < ARCHIVE_WARN) return invalid(reader_text(reader));
    if (archive_write_data_block(writer, block, size, offset) < ARCHIVE_WARN)
      return std::unexpected(fmt::format("Cannot stage the signed update: {}", reader_text(writer)));
  }
}

}  // namespace

std::expected<void, std::string> unpack_update_archive(std::string_view bytes,
                                                       const std::filesystem::path& staging) {
  std::unique_ptr<archive, ReadDeleter> reader(archive_read_new());
  std::unique_ptr<archive, WriteDeleter> writer(archive_write_disk_new());
  if (!reader || !writer)
    return std::unexpected(std::string("Cannot stage the signed update: out of memory"));
  // Only gzip is enabled as a filter, but libarchive also reads input with no compression at all.
  // That is why the filter code is checked separately below.
  archive_read_support_filter_gzip(reader.get());
  archive_read_support_format_tar(reader.get());
  archive_read_support_format_gnutar(reader.get());
  MemorySource source{bytes};
  // `source` is passed by address and read during the whole loop, so it has to live as long as the
  // reading does.
  if (archive_read_open(reader.get(), &source, nullptr, read_piece, nullptr) != ARCHIVE_OK)
    return invalid(reader_text(reader.get()));
  // Entries are written at absolute paths inside the staging folder (the working folder is the
  // whole process's), so absolute archive paths are refused by the path rules instead.
  archive_write_disk_set_options(writer.get(), ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                                   ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_PERM |
                                                   ARCHIVE_EXTRACT_TIME);

  std::uint64_t entries = 0;
  std::uint64_t unpacked = 0;
  archive_entry* entry = nullptr;
  while (true) {
    const int status = archive_read_next_header(reader.get(), &entry);
    if (status == ARCHIVE_EOF) break;
    if (status < ARCHIVE_WARN) return invalid(reader_text(reader.get()));
    if (archive_filter_code(reader.get(), 0) != ARCHIVE_FILTER_GZIP) return invalid("not a gzip stream");
    if (++entries > kMaxArchiveEntries) return invalid("more than 200,000 entries");
    // The declared size is added up before the entry is written, so an archive over the limit is
    // stopped before the entry that crosses it reaches the disk.
    if (archive_entry_size_is_set(entry) && archive_entry_size(entry) > 0) {
      unpacked += static_cast<std::uint64_t>(archive_entry_size(entry));
      if (unpacked > kMaxUnpackedBytes) return invalid("more than 4 GiB unpacked");
    }
    // The name can be null, for instance when it cannot be converted; the empty text then fails
    // the path rules.
    const char* name = archive_entry_pathname(entry);
    const auto relative = safe_relative_path(name ? name : "");
    if (!relative)
      return std::unexpected(
          std::string("The signed update archive must contain exactly one Kelvanto.app root."));
    if (!plain_type(entry))
      return std::unexpected(
          std::string("The signed update archive contains a link or special filesystem entry."));

    // The checked path replaces the archive's own, so the writer sees only the normalised form.
    archive_entry_set_pathname(entry, (staging / *relative).c_str());
    // Keeps the read, write and execute bits and drops set-user-ID, set-group-ID and sticky.
    archive_entry_set_perm(entry, archive_entry_perm(entry) & 0777);
    if (archive_write_header(writer.get(), entry) < ARCHIVE_WARN) {
      // The unpacker's own path checks report its private "miscellaneous" code, no system error.
      if (archive_errno(writer.get()) == kUnpackerRefusal)
        return std::unexpected(std::string("The signed update archive contains an unsafe path."));
      return std::unexpected(fmt::format("Cannot stage the signed update: {}", reader_text(writer.get())));
    }
    if (archive_entry_filetype(entry) == AE_IFREG)
      if (auto copied = copy_data(reader.get(), writer.get()); !copied) return copied;
    if (archive_write_finish_entry(writer.get()) < ARCHIVE_WARN)
      return std::unexpected(fmt::format("Cannot stage the signed update: {}", reader_text(writer.get())));
  }
  // Closing applies the folder permissions and times that libarchive puts off until all entries
  // are written, so it can still fail and must come before success is reported.
  if (archive_write_close(writer.get()) < ARCHIVE_WARN)
    return std::unexpected(fmt::format("Cannot stage the signed update: {}", reader_text(writer.get())));

  // Repeated for an archive without entries, where the loop ends before its own check.
  if (archive_filter_code(reader.get(), 0) != ARCHIVE_FILTER_GZIP) return invalid("not a gzip stream");
  std::error_code error;
  // symlink_status does not follow links, so the root must itself be a folder; a regular file with
  // that name fails.
  if (entries == 0 || !std::filesystem::is_directory(std::filesystem::symlink_status(staging / kRoot, error)))
    return std::unexpected(std::string("The signed update archive does not contain Kelvanto.app."));
  return {};
}

}  // namespace kelvanto::app::update_channel
