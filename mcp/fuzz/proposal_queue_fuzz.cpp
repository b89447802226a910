// The agents' proposal queue file: any bytes give a queue or an "invalid proposal queue" error;
// an accepted queue renders to a file that reads back with the same entries. Then an append on
// the bytes before the first NUL as the queue file, the bytes after it as the lock file's record
// of the last write: it fails, or leaves a queue that ends with the new entry and, when the file
// was a queue, keeps every entry.
#include <fstream>

#include "fuzz_support.hpp"
#include "kelvanto/base/rfc3339.hpp"
#include "kelvanto/mcp/proposal_queue.hpp"

namespace {

void write_bytes(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kelvanto::mcp;
  const std::string_view text = kelvanto::fuzz::as_text(data, size);
  auto queue = parse_proposal_queue(text);
  if (queue) {
    auto again = parse_proposal_queue(render_proposal_queue(queue->proposals));
    kelvanto::fuzz::require(again.has_value(), "rendered queue reads back");
    kelvanto::fuzz::require(again->proposals.size() == queue->proposals.size(),
                            "rendered queue keeps its entries");
  } else {
    (void)queue.error().message();
  }

  static const std::filesystem::path root = kelvanto::fuzz::scratch_folder("proposal-queue");
  std::filesystem::create_directories(root / ".kelvanto");
  const std::size_t split = std::min(text.find('\0'), text.size());
  const std::string_view file = text.substr(0, split);
  write_bytes(proposal_queue_path(root), file);
  write_bytes(proposal_lock_path(root), split < text.size() ? text.substr(split + 1) : std::string_view());
  const auto before = parse_proposal_queue(file);
  const auto id = append_proposal(root, PersonUpdate{"ana"}, kelvanto::base::json::Value::object(),
                                  std::nullopt, *kelvanto::base::parse_rfc3339("2025-01-01T08:00:00Z"));
  if (!id) return 0;
  const auto after = read_proposal_queue(root);
  kelvanto::fuzz::require(after.has_value() && !after->proposals.empty() && after->proposals.back().id == *id,
                          "an append leaves a queue that ends with its entry");
  if (before)
    kelvanto::fuzz::require(after->proposals.size() == before->proposals.size() + 1,
                            "an append keeps every entry");
  return 0;
}
