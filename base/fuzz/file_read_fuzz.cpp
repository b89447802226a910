// The whole-file reader under a size cap: the first byte picks what lies at the path (a regular
// file, a FIFO, a folder, or a link to either file), the next two the cap, the rest the file's
// bytes. A regular file within the cap reads back exactly; past it, or anything but a regular
// file, is refused at once without blocking and without holding more than the cap.
#include <sys/stat.h>

#include <cerrno>

#include "fuzz_support.hpp"
#include "kelvanto/base/file_read.hpp"

namespace {

enum class Kind { regular, fifo, folder, link_to_regular, link_to_fifo };

std::filesystem::path fresh_path() {
  static const std::filesystem::path folder = kelvanto::fuzz::scratch_folder("file-read");
  const auto path = folder / "file";
  std::error_code ignored;
  std::filesystem::remove_all(path, ignored);
  std::filesystem::remove_all(folder / "target", ignored);
  return path;
}

void write_bytes(const std::filesystem::path& path, std::string_view bytes) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) std::abort();
  if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size()) std::abort();
  std::fclose(file);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const auto kind = static_cast<Kind>(data[0] % 5);
  const std::size_t cap = static_cast<std::size_t>(data[1]) | (static_cast<std::size_t>(data[2]) << 8);
  const auto bytes = kelvanto::fuzz::as_text(data + 3, size - 3);

  const auto path = fresh_path();
  const auto target = path.parent_path() / "target";
  switch (kind) {
    case Kind::regular:
      write_bytes(path, bytes);
      break;
    case Kind::fifo:
      if (::mkfifo(path.c_str(), 0600) != 0) std::abort();
      break;
    case Kind::folder:
      std::filesystem::create_directory(path);
      break;
    case Kind::link_to_regular:
      write_bytes(target, bytes);
      std::filesystem::create_symlink(target, path);
      break;
    case Kind::link_to_fifo:
      if (::mkfifo(target.c_str(), 0600) != 0) std::abort();
      std::filesystem::create_symlink(target, path);
      break;
  }

  const auto read = kelvanto::base::read_whole_file(path, cap);
  const bool regular = kind == Kind::regular || kind == Kind::link_to_regular;
  if (regular && bytes.size() <= cap) {
    kelvanto::fuzz::require(read.has_value() && *read == bytes, "a file within the cap reads back exactly");
  } else if (regular) {
    kelvanto::fuzz::require(!read && read.error().code.value() == EFBIG, "a file past the cap is refused");
  } else {
    const int expected = kind == Kind::folder ? EISDIR : EINVAL;
    kelvanto::fuzz::require(!read && read.error().code.value() == expected,
                            "anything but a regular file is refused");
  }
  return 0;
}
