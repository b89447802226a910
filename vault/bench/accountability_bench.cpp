/*
 * Times the accountability graph, owner matching and prep brief over a made-up vault of meetings
 * and contacts. Notes are derived from their number and the note count, and BenchVault both writes
 * them to a temporary folder and keeps them in memory, so a benchmark can start from files or from
 * ready notes. The stage benchmarks share one vault of 1,000 notes; the two command benchmarks use
 * indexed_vault, which keeps an opened and indexed vault for each size. Vaults are built before
 * the timing loops, so building them is not measured.
 */
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kelvanto/vault/accountability_brief.hpp"
#include "kelvanto/vault/accountability_cache.hpp"
#include "kelvanto/vault/accountability_graph.hpp"
#include "kelvanto/vault/accountability_owners.hpp"
#include "kelvanto/vault/accountability_vault.hpp"
#include "kelvanto/vault/contacts.hpp"
#include "kelvanto/vault/note.hpp"
#include "kelvanto/vault/note_files.hpp"
#include "kelvanto/vault/note_reads.hpp"
#include "kelvanto/vault/scan.hpp"
#include "kelvanto/vault/vault.hpp"

namespace kelvanto::vault {
namespace {

namespace fs = std::filesystem;
namespace yaml = base::yaml;

constexpr int kNotes = 1000;
constexpr int kItemsPerNote = 5;
constexpr int kContacts = 300;
// A fixed "now" keeps note dates, and any ages worked out from them, the same from run to run.
const base::UtcInstant kNow{1'750'000'000, 0};

std::string person(int n) {
  return "Person " + std::to_string(n);
}

// 1,000 meetings over two years, 5 items each (half with an owner among the contacts), 2
// decisions each, 2–4 participants out of 40 so that items and decisions thread.
Frontmatter meeting(int n, int count = kNotes) {
  Frontmatter h;
  // Starting from 100000 keeps the number six digits wide, so ids sort as text in the same order
  // as the meetings.
  h.id = "01JBENCH" + std::to_string(100000 + n);
  h.title = "Meeting " + std::to_string(n);
  // Meetings lie 60,000 seconds apart, the last one step before kNow. A thousand of them span
  // about 694 days; 5,000 reach back about nine and a half years.
  h.started_at = base::UtcInstant{kNow.seconds - (count - n) * 60'000, 0};
  // The steps of 13 stay distinct modulo 40 for up to four people, so nobody is listed twice: note
  // 1 gets persons 7, 20 and 33.
  for (int p = 0; p < 2 + n % 3; ++p) h.participants.push_back(person((n * 7 + p * 13) % 40));
  std::vector<yaml::Node> items;
  for (int i = 0; i < kItemsPerNote; ++i) {
    // Topics repeat after 1500 / 5 = 300 notes, so note 300 starts again at topic 0 and its items
    // have the same texts as note 0's.
    const int topic = (n * kItemsPerNote + i) % 1500;
    std::vector<yaml::Entry> entry = {
        {yaml::Node::string("text"), yaml::Node::string("Follow up on topic " + std::to_string(topic))}};
    // Items 0, 2 and 4 get an owner. The modulus keeps the number within the contacts BenchVault
    // writes, so every owner name has a contact file.
    if (i % 2 == 0)
      entry.push_back({yaml::Node::string("owner"), yaml::Node::string(person((n + i) % kContacts))});
    if (i == 3) entry.push_back({yaml::Node::string("status"), yaml::Node::string("done")});
    items.push_back(yaml::Node::mapping(std::move(entry)));
  }
  // One decision is a plain string and the other a mapping with a status, so both ways of writing
  // one are present.
  std::vector<yaml::Node> decisions = {
      yaml::Node::string("Decision " + std::to_string(n % 500)),
      yaml::Node::mapping(
          {{yaml::Node::string("text"), yaml::Node::string("Choice " + std::to_string(n % 300))},
           {yaml::Node::string("status"), yaml::Node::string("agreed")}})};
  set_extra_key(h.extra, yaml::Node::string("action_items"), yaml::Node::sequence(std::move(items)));
  set_extra_key(h.extra, yaml::Node::string("decisions"), yaml::Node::sequence(std::move(decisions)));
  return h;
}

// Owns a temporary folder for as long as it lives and deletes it at the end. Paths and notes are
// filled in the same order, so equal positions mean the same meeting.
class BenchVault {
 public:
  explicit BenchVault(int count = kNotes) {
    std::string pattern = (fs::temp_directory_path() / "kelvanto-accountability-bench-XXXXXX").string();
    // mkdtemp overwrites the six X's in place, so it needs a string that can be changed; the
    // returned pointer is the finished path.
    root_ = ::mkdtemp(pattern.data());
    for (int n = 0; n < count; ++n) {
      const Frontmatter h = meeting(n, count);
      const fs::path path = root_ / "meetings" / (h.id + ".md");
      // Stops the program, since a vault with notes missing would give times for a smaller job.
      if (!write_note_file(path, h, "body\n")) std::abort();
      paths_.push_back(path);
      notes_.push_back(accountability_note(h.id, h.title, h.started_at, h.participants, h));
    }
    for (int c = 0; c < kContacts; ++c) {
      ContactFrontmatter contact;
      contact.name = person(c);
      // Every third contact has a voice id, 100 of the 300.
      if (c % 3 == 0) contact.voice_id = c;
      if (!write_contact_file(root_, "person-" + std::to_string(c), contact, "")) std::abort();
    }
  }
  ~BenchVault() { fs::remove_all(root_); }

  const fs::path& root() const { return root_; }
  const std::vector<fs::path>& paths() const { return paths_; }
  const std::vector<AccountabilityNote>& notes() const { return notes_; }

 private:
  fs::path root_;
  std::vector<fs::path> paths_;
  std::vector<AccountabilityNote> notes_;
};

BenchVault& bench_vault() {
  // Built on the first call and shared from then on. Callers fetch it before their loop, so the
  // writing is not timed, and they must leave it unchanged for the next benchmark.
  static BenchVault vault;
  return vault;
}

// The graph alone, from notes already in memory.
void BM_AccountabilityGraph(benchmark::State& state) {
  const BenchVault& vault = bench_vault();
  for (auto _ : state) benchmark::DoNotOptimize(build_accountability_graph(vault.notes(), kNow));
}
BENCHMARK(BM_AccountabilityGraph)->Unit(benchmark::kMillisecond);

// Owner matching for every item of the graph: one listing of the 300 contact files.
void BM_ResolveOwnerContacts(benchmark::State& state) {
  const BenchVault& vault = bench_vault();
  const AccountabilityGraph graph = build_accountability_graph(vault.notes(), kNow);
  for (auto _ : state) {
    // Each pass works on a new copy, so owners matched in one pass cannot shorten the next. The
    // copying is part of the measured time.
    std::vector<AccountabilityItem> items = graph.actions;
    if (!resolve_owner_contacts(vault.root(), items)) state.SkipWithError("contact listing failed");
    benchmark::DoNotOptimize(items);
  }
}
BENCHMARK(BM_ResolveOwnerContacts)->Unit(benchmark::kMillisecond);

// What one request does apart from the index listing: read every note file, build the graph,
// match the owners.
void BM_AccountabilityRequest(benchmark::State& state) {
  const BenchVault& vault = bench_vault();
  for (auto _ : state) {
    std::vector<AccountabilityNote> notes;
    notes.reserve(vault.paths().size());
    for (const fs::path& path : vault.paths()) {
      auto note = read_note_file(path);
      if (!note) continue;
      const Frontmatter& h = note->frontmatter;
      notes.push_back(accountability_note(h.id, h.title, h.started_at, h.participants, h));
    }
    AccountabilityGraph graph = build_accountability_graph(notes, kNow);
    if (!resolve_owner_contacts(vault.root(), graph.actions)) state.SkipWithError("contact listing failed");
    benchmark::DoNotOptimize(graph);
  }
}
BENCHMARK(BM_AccountabilityRequest)->Unit(benchmark::kMillisecond);

void BM_PrepBrief(benchmark::State& state) {
  const BenchVault& vault = bench_vault();
  // Both people are below 40 and so occur among the participants. The words "topic 42" occur in
  // the items too, first in note 8, item 2 (8 * 5 + 2).
  const std::vector<std::string> attendees = {person(3), person(17)};
  for (auto _ : state) benchmark::DoNotOptimize(build_prep_brief(vault.notes(), attendees, "topic 42", kNow));
}
BENCHMARK(BM_PrepBrief)->Unit(benchmark::kMillisecond);

// The vault above at 1,000 or 5,000 notes, aged past the cache's settling time and indexed.
std::shared_ptr<Vault> indexed_vault(int count) {
  // Keyed by note count, so a benchmark run again with the same size reuses its vault. A pair
  // destroys its second member first, so the map lets go of the Vault before BenchVault deletes
  // the folder under it.
  static std::map<int, std::pair<std::unique_ptr<BenchVault>, std::shared_ptr<Vault>>> vaults;
  auto& entry = vaults[count];
  if (!entry.second) {
    entry.first = std::make_unique<BenchVault>(count);
    // Comes before the scan, so that indexing already sees the older file times.
    for (const fs::path& path : entry.first->paths())
      fs::last_write_time(path, fs::last_write_time(path) - std::chrono::hours(1));
    auto opened = Vault::open(entry.first->root(), entry.first->root() / ".data");
    if (!opened || !scan_and_index(**opened)) std::abort();
    entry.second = *opened;
  }
  return entry.second;
}

// The closing stage of both command benchmarks. Sharing it means that they differ only in how they
// obtain the notes.
AccountabilityGraph graph_with_owners(Vault& vault, const std::vector<AccountabilityNote>& notes,
                                      benchmark::State& state) {
  AccountabilityGraph graph = build_accountability_graph(notes, kNow);
  if (!resolve_owner_contacts(vault, graph.actions)) state.SkipWithError("contact listing failed");
  return graph;
}

// The whole command as the desktop runs it: the index listing, one stat per note and its lists
// from the cache beside the index (kept by the first call), the graph, the owners.
void BM_AccountabilityCommand(benchmark::State& state) {
  std::shared_ptr<Vault> vault = indexed_vault(static_cast<int>(state.range(0)));
  // An untimed first call fills the cache, so the loop measures the command with its cache warm.
  if (!accountability_snapshot(*vault)) state.SkipWithError("snapshot failed");
  for (auto _ : state) {
    auto notes = accountability_snapshot(*vault);
    if (!notes) state.SkipWithError("snapshot failed");
    benchmark::DoNotOptimize(graph_with_owners(*vault, *notes, state));
  }
}
// The argument is the note count read through state.range(0). Wall time is reported, so waiting on
// files counts as well as processor time.
BENCHMARK(BM_AccountabilityCommand)->Arg(1000)->Arg(5000)->Unit(benchmark::kMillisecond)->UseRealTime();

// What the command did before, in the same run: the listing, then every note read and parsed.
void BM_AccountabilityCommandReadEveryNote(benchmark::State& state) {
  std::shared_ptr<Vault> vault = indexed_vault(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto rows = list_notes(*vault);
    if (!rows) state.SkipWithError("listing failed");
    std::vector<AccountabilityNote> notes;
    for (NoteRow& row : *rows) {
      auto note = read_note(*vault, row.id);
      if (!note) continue;
      // The row's strings are moved out only here, after read_note has used the id.
      notes.push_back(accountability_note(std::move(row.id), std::move(row.title), row.started_at,
                                          std::move(row.participants), note->frontmatter));
    }
    benchmark::DoNotOptimize(graph_with_owners(*vault, notes, state));
  }
}
BENCHMARK(BM_AccountabilityCommandReadEveryNote)
    ->Arg(1000)
    ->Arg(5000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace kelvanto::vault

BENCHMARK_MAIN();
