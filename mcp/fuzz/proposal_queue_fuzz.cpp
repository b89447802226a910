// The agents' proposal queue file: any bytes give a queue or an "invalid proposal queue" error;
// an accepted queue renders to a file that reads back with the same entries.
#include "fuzz_support.hpp"
#include "kelvanto/mcp/proposal_queue.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kelvanto::mcp;
  auto queue = parse_proposal_queue(kelvanto::fuzz::as_text(data, size));
  if (!queue) {
    (void)queue.error().message();
    return 0;
  }
  auto again = parse_proposal_queue(render_proposal_queue(queue->proposals));
  kelvanto::fuzz::require(again.has_value(), "rendered queue reads back");
  kelvanto::fuzz::require(again->proposals.size() == queue->proposals.size(),
                          "rendered queue keeps its entries");
  return 0;
}
