// Appending one proposal to a queue that already holds N entries: the whole file is read, parsed
// strictly, rewritten and flushed (file and folder) under the lock on every call.

#include <benchmark/benchmark.h>

#include "../tests/test_support.hpp"
#include "kelvanto/base/json_reader.hpp"
#include "kelvanto/base/ulid.hpp"
#include "kelvanto/mcp/proposal_queue.hpp"

namespace kelvanto::mcp::testing {
namespace {

AgentProposal sample(int i) {
  AgentProposal proposal;
  proposal.id = base::new_ulid_string();
  proposal.audit_commit = base::new_ulid_string();
  proposal.target = ActionItemUpdate{"01JP4A00000000000000000001", "ai-" + std::to_string(i)};
  proposal.patch = *base::json::parse(R"({"owner":"Ana Souza","text":"Draft the tier table for the board"})");
  proposal.client_name = "Claude Code";
  proposal.created_at = *base::parse_rfc3339("2025-03-04T09:30:00.250Z");
  return proposal;
}

void BM_AppendProposal(benchmark::State& state) {
  TempDir temp;
  std::vector<AgentProposal> existing;
  for (int i = 0; i < state.range(0); ++i) existing.push_back(sample(i));
  const auto patch = *base::json::parse(R"({"due":"Friday"})");
  for (auto _ : state) {
    state.PauseTiming();
    if (!write_proposal_queue(temp.path(), existing)) state.SkipWithError("seeding the queue failed");
    state.ResumeTiming();
    auto id = append_proposal(temp.path(), PersonUpdate{"ana-souza"}, patch, "Claude Code",
                              *base::parse_rfc3339("2025-03-04T09:30:00Z"));
    if (!id) state.SkipWithError("append failed");
    benchmark::DoNotOptimize(id);
  }
}

BENCHMARK(BM_AppendProposal)->Arg(0)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kelvanto::mcp::testing
