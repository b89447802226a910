// Importing one hour of 48 kHz stereo WAV as a FLAC recording, against `ffmpeg -i in.wav out.flac`
// on the same file in the same run. Each side runs as a child process so its CPU time and peak
// memory are its own.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <thread>

#include "kelvanto/audio/import.hpp"
#include "kelvanto/base/temp_dir.hpp"
#include "speech_fixture.hpp"

namespace kelvanto::audio::bench {
namespace {

constexpr std::uint32_t kRate = 48'000;
constexpr std::uint64_t kSeconds = 3'600;

struct ChildCost {
  bool ok = false;
  double wall_s = 0;
  double cpu_s = 0;
  double peak_mib = 0;
  std::size_t threads = 0;  // the most seen at once
};

std::size_t threads_of(pid_t pid) {
  std::error_code ec;
  std::size_t count = 0;
  for (std::filesystem::directory_iterator it(fmt::format("/proc/{}/task", pid), ec), end; !ec && it != end;
       it.increment(ec))
    ++count;
  return count;
}

// Waits for the child, counting its threads every few milliseconds on the way.
ChildCost measured(pid_t pid, std::chrono::steady_clock::time_point start) {
  int status = 0;
  rusage usage{};
  if (pid <= 0) return {};
  std::size_t threads = 0;
  for (;;) {
    const pid_t done = ::wait4(pid, &status, WNOHANG, &usage);
    if (done == pid) break;
    if (done < 0) return {};
    threads = std::max(threads, threads_of(pid));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ChildCost cost;
  cost.wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  cost.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  cost.cpu_s =
      usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  cost.peak_mib = static_cast<double>(usage.ru_maxrss) / 1024.0;
  cost.threads = threads;
  return cost;
}

ChildCost in_child(const std::function<bool()>& work) {
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(work() ? 0 : 1);
  return measured(pid, start);
}

ChildCost program(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return {};
  return measured(pid, start);
}

void put32(std::ofstream& out, std::uint32_t value) {
  const char bytes[4] = {static_cast<char>(value), static_cast<char>(value >> 8),
                         static_cast<char>(value >> 16), static_cast<char>(value >> 24)};
  out.write(bytes, 4);
}
void put16(std::ofstream& out, std::uint16_t value) {
  const char bytes[2] = {static_cast<char>(value), static_cast<char>(value >> 8)};
  out.write(bytes, 2);
}

// One hour of the speech fixture looped, as a 16-bit stereo WAV.
std::filesystem::path hour_of_speech(const std::filesystem::path& dir) {
  const auto once =
      read_raw<std::int16_t>(speech(dir, "speech.s16", {"-t", "s16", "-r", "48000", "-c", "2"}));
  const auto path = dir / "hour.wav";
  const std::uint64_t data_bytes = kSeconds * kRate * 2 * 2;
  std::ofstream out(path, std::ios::binary);
  out.write("RIFF", 4);
  put32(out, static_cast<std::uint32_t>(36 + data_bytes));
  out.write("WAVEfmt ", 8);
  put32(out, 16);
  put16(out, 1);
  put16(out, 2);
  put32(out, kRate);
  put32(out, kRate * 4);
  put16(out, 4);
  put16(out, 16);
  out.write("data", 4);
  put32(out, static_cast<std::uint32_t>(data_bytes));
  for (std::uint64_t written = 0; written < data_bytes;) {
    const auto bytes = std::min<std::uint64_t>(once.size() * 2, data_bytes - written);
    out.write(reinterpret_cast<const char*>(once.data()), static_cast<std::streamsize>(bytes));
    written += bytes;
  }
  return path;
}

// Three rounds, ours first in the first and the last and ffmpeg first in the middle one, so both
// meet the same load. Both are children of this process, in its session (one scheduling group
// with the kernel's autogroups) at its nice level.
void BM_ImportHourWavVsFfmpeg(benchmark::State& state) {
  constexpr int kRounds = 3;
  base::TempDir dir;
  const auto wav = hour_of_speech(dir.path());
  const auto ours = [&] {
    return in_child([&] { return import_audio_file(wav, dir / "ours.flac").has_value(); });
  };
  const auto ffmpeg = [&] {
    return program(
        {"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", wav.string(), (dir / "ffmpeg.flac").string()});
  };
  for (auto _ : state) {
    double wall = 0, best = 1e9, worst = 0;
    ChildCost sum_ours, sum_cli;
    for (int round = 0; round < kRounds; ++round) {
      ChildCost a, b;
      if (round % 2 == 0) {
        a = ours();
        b = ffmpeg();
      } else {
        b = ffmpeg();
        a = ours();
      }
      if (!a.ok || !b.ok) {
        state.SkipWithError("an import failed");
        return;
      }
      best = std::min(best, a.wall_s / b.wall_s);
      worst = std::max(worst, a.wall_s / b.wall_s);
      wall += a.wall_s;
      sum_ours.wall_s += a.wall_s;
      sum_ours.cpu_s += a.cpu_s;
      sum_ours.peak_mib = std::max(sum_ours.peak_mib, a.peak_mib);
      sum_ours.threads = std::max(sum_ours.threads, a.threads);
      sum_cli.wall_s += b.wall_s;
      sum_cli.cpu_s += b.cpu_s;
      sum_cli.peak_mib = std::max(sum_cli.peak_mib, b.peak_mib);
      sum_cli.threads = std::max(sum_cli.threads, b.threads);
    }
    state.SetIterationTime(wall / kRounds);
    state.counters["ours_x_realtime"] = static_cast<double>(kSeconds) * kRounds / sum_ours.wall_s;
    state.counters["ours_wall_s"] = sum_ours.wall_s / kRounds;
    state.counters["ours_cpu_s"] = sum_ours.cpu_s / kRounds;
    state.counters["ours_peak_mib"] = sum_ours.peak_mib;
    state.counters["ours_threads"] = static_cast<double>(sum_ours.threads);
    state.counters["ffmpeg_wall_s"] = sum_cli.wall_s / kRounds;
    state.counters["ffmpeg_cpu_s"] = sum_cli.cpu_s / kRounds;
    state.counters["ffmpeg_peak_mib"] = sum_cli.peak_mib;
    state.counters["ffmpeg_threads"] = static_cast<double>(sum_cli.threads);
    state.counters["wall_ratio_min"] = best;
    state.counters["wall_ratio_max"] = worst;
    state.counters["cpu_ratio"] = sum_ours.cpu_s / sum_cli.cpu_s;
    state.counters["size_ratio"] = static_cast<double>(std::filesystem::file_size(dir / "ours.flac")) /
                                   static_cast<double>(std::filesystem::file_size(dir / "ffmpeg.flac"));
  }
}
BENCHMARK(BM_ImportHourWavVsFfmpeg)->Iterations(1)->Unit(benchmark::kSecond)->UseManualTime();

}  // namespace
}  // namespace kelvanto::audio::bench
