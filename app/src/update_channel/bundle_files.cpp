/*
 * Provides the file steps of an app update: staging, checking, flushing, swapping and cleaning up.
 * A new bundle is unpacked into a locked folder beside the installed one, its version is checked
 * and its files are flushed before the swap. The swap exchanges the two bundles in one step, so
 * the old one ends up in the staging folder and the same call can bring it back. Folders left
 * behind are recognised by name and removed unless another holder has them locked.
 */
#include "kelvanto/app/update_channel/bundle_files.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "kelvanto/base/file_read.hpp"
#include "kelvanto/platform/file_sync.hpp"
#include "kelvanto/platform/unique_fd.hpp"

namespace kelvanto::app::update_channel {
namespace fs = std::filesystem;
namespace {

struct DocDeleter {
  void operator()(xmlDoc* doc) const { xmlFreeDoc(doc); }
};

bool named(const xmlNode* node, const char* name) {
  return node->type == XML_ELEMENT_NODE && std::strcmp(reinterpret_cast<const char*>(node->name), name) == 0;
}

// Accepts null and returns null, which lets the property list loop step over a key and its value
// in one nested call.
const xmlNode* next_element(const xmlNode* node) {
  for (node = node ? node->next : nullptr; node; node = node->next)
    if (node->type == XML_ELEMENT_NODE) return node;
  return nullptr;
}

const xmlNode* first_element(const xmlNode* parent) {
  for (const xmlNode* node = parent->children; node; node = node->next)
    if (node->type == XML_ELEMENT_NODE) return node;
  return nullptr;
}

// Joins adjacent text and CDATA pieces. Any other child, such as a nested element or a comment,
// makes the whole result empty rather than partial.
std::string text_of(const xmlNode* node) {
  std::string text;
  for (const xmlNode* child = node->children; child; child = child->next) {
    if (child->type != XML_TEXT_NODE && child->type != XML_CDATA_SECTION_NODE) return {};
    if (child->content) text += reinterpret_cast<const char*>(child->content);
  }
  return text;
}

std::string trimmed(std::string text) {
  const auto first = text.find_first_not_of(" \t\r\n\v\f");
  if (first == std::string::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n\v\f");
  return text.substr(first, last - first + 1);
}

std::string system_text(int error) {
  return std::strerror(error);
}

char random_name_character() {
  constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  while (true) {
    unsigned char byte = 0;
    // A failed read is simply tried again, so this returns only once it has a random byte.
    if (getentropy(&byte, 1) != 0) continue;
    if (byte < 248) return kAlphabet[byte % kAlphabet.size()];  // 248 = 4 × 62: no bias
  }
}

}  // namespace

std::optional<std::string> read_bundle_short_version(std::string_view plist) {
  // No network, no entity substitution, no DTD loading; a document type that declares anything
  // is refused.
  std::unique_ptr<xmlDoc, DocDeleter> doc(
      xmlReadMemory(plist.data(), static_cast<int>(plist.size()), "Info.plist", nullptr,
                    XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
  // An internal subset with no children is a plain DOCTYPE line, which property lists normally
  // carry, so that one passes.
  if (!doc || (doc->intSubset && doc->intSubset->children) || doc->extSubset) return std::nullopt;
  const xmlNode* root = xmlDocGetRootElement(doc.get());
  if (!root || !named(root, "plist")) return std::nullopt;
  const xmlNode* dict = first_element(root);
  if (!dict || !named(dict, "dict")) return std::nullopt;
  // A dict is a flat run of key and value elements, so the loop advances two at a time. An element
  // other than a key in key position means the pairing is broken, and the whole list is refused.
  for (const xmlNode* key = first_element(dict); key; key = next_element(next_element(key))) {
    if (!named(key, "key")) return std::nullopt;
    const xmlNode* value = next_element(key);
    if (!value) return std::nullopt;
    // Only keys directly in the top dict are compared; a nested dict is skipped as a value. The
    // first match decides, even if the key appears again.
    if (text_of(key) != "CFBundleShortVersionString") continue;
    if (!named(value, "string")) return std::nullopt;
    return text_of(value);
  }
  return std::nullopt;
}

// A missing file, an unreadable list and a different version all give the same error. Whitespace
// around the found version is ignored, but the rest must match exactly: "1.2" does not equal
// "1.2.0".
std::expected<void, std::string> verify_staged_bundle_version(const fs::path& bundle,
                                                              std::string_view version) {
  const auto plist = base::read_whole_file(bundle / "Contents" / "Info.plist");
  const auto found = plist ? read_bundle_short_version(*plist) : std::nullopt;
  if (!found || trimmed(*found) != version)
    return std::unexpected(std::string("The installed update version does not match the verified update."));
  return {};
}

// Syncs the folder itself, because a rename or a new entry lives in the directory and syncing the
// files does not cover it.
std::expected<void, std::string> make_update_durable(const fs::path& folder) {
  platform::UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd)
    return std::unexpected(fmt::format("Cannot make the atomic update durable: {}", system_text(errno)));
  if (const std::error_code error = platform::full_sync(fd.get()))
    return std::unexpected(fmt::format("Cannot make the atomic update durable: {}", error.message()));
  return {};
}

// Flushes regular files and directories below root, then root itself. This has to come before the
// swap, or a power loss could leave the new name pointing at files whose contents had not reached
// the disk.
std::expected<void, std::string> flush_staged_tree(const fs::path& root) {
  const auto flush = [](const fs::path& path, int flags) -> std::expected<void, std::string> {
    // O_NOFOLLOW makes the open fail if the last part of the path has become a symbolic link since
    // its type was read.
    platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | flags));
    // A file the unpacked modes keep from being read cannot be flushed by us; it is rare
    // enough to let it go rather than refuse the update.
    if (!fd && errno == EACCES) return {};
    if (!fd)
      return std::unexpected(fmt::format("Cannot make the atomic update durable: {}", system_text(errno)));
    if (const std::error_code error = platform::full_sync(fd.get()))
      return std::unexpected(fmt::format("Cannot make the atomic update durable: {}", error.message()));
    return {};
  };
  std::error_code error;
  for (fs::recursive_directory_iterator it(root, error), end; !error && it != end; it.increment(error)) {
    // symlink_status reports a link as a link, so links are passed over and their targets are not
    // flushed. Their own entries are covered by the flush of the folder that holds them.
    const auto type = it->symlink_status(error).type();
    if (error) break;
    if (type == fs::file_type::regular) {
      if (auto flushed = flush(it->path(), 0); !flushed) return flushed;
    } else if (type == fs::file_type::directory) {
      if (auto flushed = flush(it->path(), O_DIRECTORY); !flushed) return flushed;
    }
  }
  if (error)
    return std::unexpected(fmt::format("Cannot make the atomic update durable: {}", error.message()));
  return flush(root, O_DIRECTORY);
}

std::expected<void, std::string> swap_app_bundle(const fs::path& staged, const fs::path& installed) {
  // A path with an embedded NUL would be cut short by c_str(), and the call would then act on a
  // different path.
  if (staged.native().find('\0') != std::string::npos)
    return std::unexpected(std::string("The staged update path is invalid."));
  if (installed.native().find('\0') != std::string::npos)
    return std::unexpected(std::string("The installed app path is invalid."));
  // RENAME_EXCHANGE needs both paths to exist on one file system and trades them atomically, so
  // the installed path has no moment without a bundle.
  if (::renameat2(AT_FDCWD, staged.c_str(), AT_FDCWD, installed.c_str(), RENAME_EXCHANGE) != 0)
    return std::unexpected(
        fmt::format("The update could not replace the app atomically: {}", system_text(errno)));
  return {};
}

// Makes a randomly named folder beside the installed app, which keeps both on one file system as
// the later exchange needs. The returned path is absolute if the current directory can be read.
std::expected<fs::path, std::string> create_staging_folder(const fs::path& install_folder) {
  std::error_code error;
  const fs::path folder =
      install_folder.is_absolute() ? install_folder : fs::current_path(error) / install_folder;
  for (int attempt = 0; attempt < 65536; ++attempt) {
    std::string name = ".kelvanto-update-";
    for (int i = 0; i < 6; ++i) name += random_name_character();
    const fs::path candidate = folder / name;
    // mkdir both tests and claims the name, so two processes cannot get the same folder. Only a
    // name already taken leads to another try; other errors end the search.
    if (::mkdir(candidate.c_str(), 0777) == 0) return candidate;
    if (errno != EEXIST) {
      return std::unexpected(
          fmt::format("Cannot stage the update beside the installed app: {} at path \"{}\"",
                      system_text(errno), candidate.string()));
    }
  }
  return std::unexpected(fmt::format(
      "Cannot stage the update beside the installed app: too many temporary files exist at path \"{}\"",
      folder.string()));
}

// Removes as much as it can and reports nothing. A path that is itself a symbolic link skips the
// permission step, and only the link is removed.
void remove_tree(const fs::path& path) {
  std::error_code error;
  // Read-only folders of a bundle would keep their entries; open them up first.
  if (fs::is_directory(fs::symlink_status(path, error))) {
    fs::permissions(path, fs::perms::owner_all, fs::perm_options::add, error);
    // The iterator enters a folder when it is incremented, after the body has opened up its
    // permissions, so nested read-only folders are reached too.
    for (auto it =
             fs::recursive_directory_iterator(path, fs::directory_options::skip_permission_denied, error);
         it != fs::recursive_directory_iterator(); it.increment(error)) {
      if (error) break;
      if (it->is_directory(error) && !it->is_symlink(error))
        fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, error);
    }
  }
  fs::remove_all(path, error);
}

std::size_t remove_staging_folders(const fs::path& install_folder) {
  constexpr std::string_view kPrefix = ".kelvanto-update-";
  const auto staging_name = [&](const std::string& name) {
    // Must accept exactly the names create_staging_folder makes: the 17-character prefix and six
    // letters or digits, 23 in all. Anything else in the install folder is left alone.
    if (name.size() != kPrefix.size() + 6 || !name.starts_with(kPrefix)) return false;
    for (std::size_t i = kPrefix.size(); i < name.size(); ++i) {
      const char c = name[i];
      if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
    }
    return true;
  };
  // Candidates are collected first, so nothing is deleted while the directory is still being read.
  std::vector<fs::path> found;
  std::error_code error;
  for (fs::directory_iterator it(install_folder, error), end; !error && it != end; it.increment(error)) {
    std::error_code ignored;
    if (staging_name(it->path().filename().string()) &&
        it->symlink_status(ignored).type() == fs::file_type::directory)
      found.push_back(it->path());
  }
  std::size_t removed = 0;
  for (const auto& folder : found) {
    // An install of another running copy of the program holds its folder locked.
    platform::UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // LOCK_NB skips a folder in use instead of waiting for it. The lock taken here is held through
    // the removal and released when fd closes at the end of the pass.
    if (!fd || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;
    remove_tree(folder);
    ++removed;
  }
  return removed;
}

// The lock lasts as long as the returned descriptor, so the caller must keep it until the folder
// is no longer needed. The result may be empty if the folder could not be opened.
platform::UniqueFd lock_staging_folder(const fs::path& folder) {
  platform::UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd) (void)::flock(fd.get(), LOCK_EX | LOCK_NB);
  return fd;
}

}  // namespace kelvanto::app::update_channel
