// Any export file read backwards in chunks gives what a plain forward reading of its lines gives:
// the last 200 lines that parse as records, newest first, with empty and over-long lines skipped.
#include <sys/mman.h>
#include <unistd.h>

#include "fuzz_support.hpp"
#include "kelvanto/mcp_audit/activity_reader.hpp"

namespace {

using namespace kelvanto::mcp;

std::vector<ActivityLogEntry> forward_reading(std::string_view text) {
  std::vector<ActivityLogEntry> all;
  while (true) {
    const auto newline = text.find('\n');
    const std::string_view line = text.substr(0, newline);
    if (!line.empty() && line.size() <= kActivityRecordSizeLimit) {
      if (auto entry = parse_activity_record(line)) all.push_back(std::move(*entry));
    }
    if (newline == std::string_view::npos) break;
    text.remove_prefix(newline + 1);
  }
  std::vector<ActivityLogEntry> newest;
  for (auto it = all.rbegin(); it != all.rend() && newest.size() < kActivityReadLimit; ++it)
    newest.push_back(*it);
  return newest;
}

}  // namespace

// The first byte picks a small chunk size, so lines cross chunk edges in small inputs too.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t chunk = 1 + data[0] % 64;
  const std::string_view text = kelvanto::fuzz::as_text(data + 1, size - 1);
  const int fd = ::memfd_create("export", MFD_CLOEXEC);
  kelvanto::fuzz::require(fd >= 0, "a memory file opens");
  kelvanto::fuzz::require(::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()),
                          "the export is written");
  const auto tail = read_export_tail(fd, kActivityReadLimit, chunk);
  ::close(fd);
  kelvanto::fuzz::require(tail == forward_reading(text), "the backward reading matches the forward one");
  return 0;
}
