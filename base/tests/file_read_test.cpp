#include "kelvanto/base/file_read.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "kelvanto/base/temp_dir.hpp"

namespace kelvanto::base {
namespace {

// What is refused is refused at once: a FIFO nobody writes to would otherwise block for good.
TEST(ReadWholeFile, OnlyRegularFilesWithinTheLimitAreRead) {
  TempDir dir;
  std::ofstream(dir / "note.md") << "twelve bytes";
  ASSERT_EQ(::mkfifo((dir / "pipe.md").c_str(), 0600), 0);
  std::ofstream(dir / "huge.json") << "x";
  ASSERT_EQ(::truncate((dir / "huge.json").c_str(), off_t{1} << 30), 0);

  EXPECT_EQ(read_whole_file(dir / "note.md").value_or(""), "twelve bytes");
  EXPECT_EQ(read_whole_file(dir / "note.md", 12).value_or(""), "twelve bytes");
  const struct {
    std::filesystem::path path;
    std::size_t limit;
    int error;
  } refused[] = {
      {dir / "note.md", 11, EFBIG},
      {dir / "huge.json", kDefaultReadLimit, EFBIG},
      {dir / "pipe.md", kDefaultReadLimit, EINVAL},
      {dir.path(), kDefaultReadLimit, EISDIR},
      {dir / "missing.md", kDefaultReadLimit, ENOENT},
  };
  for (const auto& [path, limit, error] : refused) {
    SCOPED_TRACE(path.string());
    const auto read = read_whole_file(path, limit);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().code.value(), error);
  }
  // A procfs file reads as size 0 and is still read, up to the limit.
  EXPECT_FALSE(read_whole_file("/proc/self/status").value_or("").empty());
  EXPECT_EQ(read_whole_file("/proc/self/status", 4).error().code.value(), EFBIG);
}

}  // namespace
}  // namespace kelvanto::base
