// The process table over /proc: /proc/<pid>/stat for parent, name, processor time and start time,
// /proc/<pid>/statm for resident memory.
#include <dirent.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "kelvanto/base/file_read.hpp"
#include "kelvanto/base/unicode.hpp"
#include "kelvanto/platform/process_stats.hpp"

namespace kelvanto::platform {
namespace {

using Clock = std::chrono::steady_clock;

// What one read of /proc/<pid>/stat gives.
struct StatLine {
  ProcessId parent = 0;
  std::string name;
  std::uint64_t cpu_ticks = 0;    // user plus system time
  std::uint64_t start_ticks = 0;  // tells a reused process id from the process seen before
};

// The figures a process had at its previous figures refresh.
struct Baseline {
  std::uint64_t start_ticks = 0;
  std::uint64_t cpu_ticks = 0;
  std::optional<Clock::time_point> at;  // none until its first figures refresh
};

// The whole of a small procfs file; none when it is gone or unreadable.
std::optional<std::string> read_proc_file(const char* path) {
  auto text = base::read_whole_file(path);
  if (!text) return std::nullopt;
  return std::move(*text);
}

std::string proc_path(ProcessId pid, std::string_view file) {
  std::string path = "/proc/";
  path += std::to_string(pid);
  path += '/';
  path += file;
  return path;
}

template <class Number>
std::optional<Number> parse_number(std::string_view text) {
  Number value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The space-separated fields of `text`.
std::vector<std::string_view> fields_of(std::string_view text) {
  std::vector<std::string_view> fields;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto start = text.find_first_not_of(" \n", pos);
    if (start == std::string_view::npos) break;
    auto end = text.find_first_of(" \n", start);
    if (end == std::string_view::npos) end = text.size();
    fields.push_back(text.substr(start, end - start));
    pos = end;
  }
  return fields;
}

// "pid (name) state ppid …": the name may hold spaces and parentheses of its own, so it ends at
// the last ')'.
std::optional<StatLine> parse_stat(std::string_view text) {
  const auto open = text.find('(');
  const auto close = text.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;
  // After the name: state, ppid, then utime at the 12th place, stime the 13th, starttime the 20th.
  const auto fields = fields_of(text.substr(close + 1));
  if (fields.size() < 20) return std::nullopt;
  const auto parent = parse_number<ProcessId>(fields[1]);
  const auto user = parse_number<std::uint64_t>(fields[11]);
  const auto system = parse_number<std::uint64_t>(fields[12]);
  const auto start = parse_number<std::uint64_t>(fields[19]);
  if (!parent || !user || !system || !start) return std::nullopt;
  return StatLine{*parent, base::unicode::to_valid_utf8(text.substr(open + 1, close - open - 1)),
                  *user + *system, *start};
}

std::optional<StatLine> read_stat(ProcessId pid) {
  const auto text = read_proc_file(proc_path(pid, "stat").c_str());
  if (!text) return std::nullopt;
  return parse_stat(*text);
}

// Resident pages × page size, from the second field of statm.
std::optional<std::uint64_t> read_resident_bytes(ProcessId pid) {
  static const auto page_size = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  const auto text = read_proc_file(proc_path(pid, "statm").c_str());
  if (!text) return std::nullopt;
  const auto fields = fields_of(*text);
  if (fields.size() < 2) return std::nullopt;
  const auto pages = parse_number<std::uint64_t>(fields[1]);
  if (!pages) return std::nullopt;
  if (page_size != 0 && *pages > UINT64_MAX / page_size) return UINT64_MAX;
  return *pages * page_size;
}

std::vector<ProcessId> list_process_ids() {
  std::vector<ProcessId> pids;
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return pids;
  while (const dirent* entry = ::readdir(dir)) {
    if (const auto pid = parse_number<ProcessId>(entry->d_name)) pids.push_back(*pid);
  }
  ::closedir(dir);
  return pids;
}

class ProcfsProcessTable final : public ProcessTable {
 public:
  void refresh_all() override {
    ProcessMap next;
    std::map<ProcessId, Baseline> baselines;
    for (const auto pid : list_process_ids()) {
      auto stat = read_stat(pid);
      if (!stat) continue;  // ended in between
      ProcessStats entry;
      Baseline baseline{stat->start_ticks, 0, std::nullopt};
      if (const auto known = same_process(pid, *stat)) {
        baseline = *known;
        if (const auto it = processes_.find(pid); it != processes_.end()) entry = it->second;
      }
      entry.pid = pid;
      entry.parent = parent_of(*stat);
      entry.name = std::move(stat->name);
      next.emplace(pid, std::move(entry));
      baselines.emplace(pid, baseline);
    }
    processes_ = std::move(next);
    baselines_ = std::move(baselines);
  }

  void refresh(std::span<const ProcessId> pids) override {
    const auto now = Clock::now();
    for (const auto pid : pids) {
      auto stat = read_stat(pid);
      const auto resident = stat ? read_resident_bytes(pid) : std::nullopt;
      if (!stat || !resident) {
        processes_.erase(pid);
        baselines_.erase(pid);
        continue;
      }
      Baseline baseline{stat->start_ticks, 0, std::nullopt};
      if (const auto known = same_process(pid, *stat)) baseline = *known;
      ProcessStats& entry = processes_[pid];
      entry.pid = pid;
      entry.parent = parent_of(*stat);
      entry.name = std::move(stat->name);
      entry.cpu_percent = cpu_percent(baseline, stat->cpu_ticks, now);
      entry.resident_bytes = *resident;
      baselines_[pid] = Baseline{stat->start_ticks, stat->cpu_ticks, now};
    }
  }

  const ProcessMap& processes() const override { return processes_; }

 private:
  static std::optional<ProcessId> parent_of(const StatLine& stat) {
    if (stat.parent == 0) return std::nullopt;
    return stat.parent;
  }

  // The baseline of the process seen before under this id, when it is still the same process.
  std::optional<Baseline> same_process(ProcessId pid, const StatLine& stat) const {
    const auto it = baselines_.find(pid);
    if (it == baselines_.end() || it->second.start_ticks != stat.start_ticks) return std::nullopt;
    return it->second;
  }

  static float cpu_percent(const Baseline& before, std::uint64_t cpu_ticks, Clock::time_point now) {
    static const auto ticks_per_second = static_cast<double>(::sysconf(_SC_CLK_TCK));
    if (!before.at || cpu_ticks < before.cpu_ticks || ticks_per_second <= 0) return 0;
    const double seconds = std::chrono::duration<double>(now - *before.at).count();
    if (seconds <= 0) return 0;
    const double busy = static_cast<double>(cpu_ticks - before.cpu_ticks) / ticks_per_second;
    return static_cast<float>(busy / seconds * 100.0);
  }

  ProcessMap processes_;
  std::map<ProcessId, Baseline> baselines_;
};

}  // namespace

std::unique_ptr<ProcessTable> make_system_process_table() {
  return std::make_unique<ProcfsProcessTable>();
}

std::uint32_t logical_processor_count() {
  const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  if (online <= 0) return 1;
  return static_cast<std::uint32_t>(online);
}

}  // namespace kelvanto::platform
