/*
 * Walks a folder tree with a stack of its own in place of recursion, and sorts what it meets into
 * notes and relations files. An error at any directory or entry ends the walk, so the caller gets
 * a complete result or an error, not a partial list.
 */
#include <system_error>

#include "kelvanto/base/io_error.hpp"
#include "kelvanto/vault/scan.hpp"
#include "meetings_walk.hpp"

namespace kelvanto::vault {

std::expected<MeetingsWalk, VaultError> walk_meetings(const std::filesystem::path& folder) {
  namespace fs = std::filesystem;
  auto failure = [](std::error_code error) { return std::unexpected(VaultError::io(base::IoError{error})); };

  MeetingsWalk walk;
  std::vector<fs::path> stack{folder};
  while (!stack.empty()) {
    const fs::path current = std::move(stack.back());
    stack.pop_back();
    std::error_code error;
    fs::directory_iterator it(current, error);
    if (error) return failure(error);
    for (; it != fs::directory_iterator(); it.increment(error)) {
      // The link itself is examined, not its target: a linked directory is not entered, which
      // rules out endless loops, and a linked .md file is not listed.
      const fs::file_status status = it->symlink_status(error);
      if (error) return failure(error);
      const fs::path& path = it->path();
      if (fs::is_directory(status)) {
        stack.push_back(path);
      } else if (fs::is_regular_file(status) && path.extension() == ".md") {
        walk.notes.push_back(path);
      } else if (path.filename() == "relations.json") {
        walk.relations.push_back(path);
      }
    }
    // A failed increment turns the iterator into the end iterator, so the loop stops as if
    // finished and only this test tells the two apart.
    if (error) return failure(error);
  }
  return walk;
}

std::expected<std::vector<std::filesystem::path>, VaultError> collect_markdown_files(
    const std::filesystem::path& folder) {
  auto walk = walk_meetings(folder);
  if (!walk) return std::unexpected(std::move(walk.error()));
  return std::move(walk->notes);
}

}  // namespace kelvanto::vault
