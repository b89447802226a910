// Appending one proposal to a queue that already holds N entries, under the lock with its flush:
// written on the file's end (BM_AppendProposal; the queue read whole first when the file is not
// as the last write under the lock left it: BM_AppendProposalAfterOutsideChange), against the
// whole queue read, parsed strictly, rewritten and flushed (file and folder) on every call as
// appends did before (BM_RewriteWholeQueue).

#include <benchmark/benchmark.h>

#include <filesystem>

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

std::vector<AgentProposal> seeded(std::int64_t count) {
  std::vector<AgentProposal> existing;
  for (std::int64_t i = 0; i < count; ++i) existing.push_back(sample(static_cast<int>(i)));
  return existing;
}

const base::UtcInstant kCreated = *base::parse_rfc3339("2025-03-04T09:30:00Z");
// What every benchmark's new proposal changes.
const base::json::Value kPatch = *base::json::parse(R"({"due":"Friday"})");

void BM_AppendProposal(benchmark::State& state) {
  TempDir temp;
  if (!write_proposal_queue(temp.path(), seeded(state.range(0))))
    state.SkipWithError("seeding the queue failed");
  for (auto _ : state) {
    auto id = append_proposal(temp.path(), PersonUpdate{"ana-souza"}, kPatch, "Claude Code", kCreated);
    if (!id) state.SkipWithError("append failed");
    benchmark::DoNotOptimize(id);
  }
  state.counters["file_kib"] =
      static_cast<double>(std::filesystem::file_size(proposal_queue_path(temp.path()))) / 1024;
}

// A file changed since the last write under the lock (here: the seed's time set anew): the
// append reads it whole first.
void BM_AppendProposalAfterOutsideChange(benchmark::State& state) {
  TempDir temp;
  const auto existing = seeded(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    if (!write_proposal_queue(temp.path(), existing)) state.SkipWithError("seeding the queue failed");
    std::filesystem::last_write_time(proposal_queue_path(temp.path()),
                                     std::filesystem::file_time_type::clock::now());
    state.ResumeTiming();
    auto id = append_proposal(temp.path(), PersonUpdate{"ana-souza"}, kPatch, "Claude Code", kCreated);
    if (!id) state.SkipWithError("append failed");
    benchmark::DoNotOptimize(id);
  }
}

void BM_RewriteWholeQueue(benchmark::State& state) {
  TempDir temp;
  if (!write_proposal_queue(temp.path(), seeded(state.range(0))))
    state.SkipWithError("seeding the queue failed");
  for (auto _ : state) {
    auto lock = lock_proposal_queue(temp.path());
    auto queue = read_proposal_queue(temp.path());
    if (!lock || !queue) state.SkipWithError("reading the queue failed");
    AgentProposal proposal = sample(0);
    proposal.target = PersonUpdate{"ana-souza"};
    proposal.patch = kPatch;
    queue->proposals.push_back(std::move(proposal));
    if (!write_proposal_queue(temp.path(), queue->proposals)) state.SkipWithError("rewrite failed");
    if (!unlock_proposal_queue(std::move(*lock))) state.SkipWithError("unlock failed");
  }
}

BENCHMARK(BM_AppendProposal)->Arg(0)->Arg(1000)->Arg(5000)->Arg(20000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AppendProposalAfterOutsideChange)
    ->Arg(1000)
    ->Arg(5000)
    ->Arg(20000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RewriteWholeQueue)->Arg(1000)->Arg(5000)->Arg(20000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kelvanto::mcp::testing
