/*
 * Replaces the export as a whole: the bytes go to a uniquely named temporary in the same folder,
 * are flushed, and are renamed over the old file, so a stop midway leaves the old export as it
 * was.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "kelvanto/base/ulid.hpp"
#include "kelvanto/mcp/audit_store.hpp"

namespace kelvanto::mcp {

std::expected<void, AuditError> rewrite_export(const std::filesystem::path& export_path,
                                               std::string_view bytes) {
  std::filesystem::path folder = export_path.parent_path();
  if (folder.empty()) return std::unexpected(AuditError::of(AuditErrc::export_has_no_parent));
  if (auto made = create_folders(folder); !made) return made;

  std::filesystem::path temporary =
      folder / ("." + export_path.filename().string() + "." + base::new_ulid_string() + ".tmp");
  UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  if (!fd.valid()) return std::unexpected(AuditError::from_errno(errno));

  auto fail = [&](AuditError error) -> std::expected<void, AuditError> {
    // The error was built from errno before this runs, so the close and unlink cannot overwrite
    // it.
    fd.reset();
    ::unlink(temporary.c_str());
    return std::unexpected(std::move(error));
  };
  if (auto written = write_all(fd.get(), bytes); !written) return fail(written.error());
  if (auto flushed = flush_file(fd.get()); !flushed) return fail(flushed.error());
  // release() gives up ownership first, so fail and the destructor do not close the descriptor a
  // second time.
  if (::close(fd.release()) != 0) return fail(AuditError::from_errno(errno));
  if (::rename(temporary.c_str(), export_path.c_str()) != 0) return fail(AuditError::from_errno(errno));
  // Makes the rename itself last through a crash; if this fails, the new export is already in
  // place.
  return flush_folder(folder);
}

}  // namespace kelvanto::mcp
