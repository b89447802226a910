// Importing one hour of 48 kHz stereo WAV as a FLAC recording, against `ffmpeg -i in.wav out.flac`
// on the same file in the same run. Each side runs as a child process so its CPU time and peak
// memory are its own.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>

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
};

ChildCost measured(pid_t pid, std::chrono::steady_clock::time_point start) {
  int status = 0;
  rusage usage{};
  if (pid <= 0 || ::wait4(pid, &status, 0, &usage) != pid) return {};
  ChildCost cost;
  cost.wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  cost.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  cost.cpu_s =
      usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  cost.peak_mib = static_cast<double>(usage.ru_maxrss) / 1024.0;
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

void BM_ImportHourWavVsFfmpeg(benchmark::State& state) {
  base::TempDir dir;
  const auto wav = hour_of_speech(dir.path());
  for (auto _ : state) {
    const auto ours = in_child([&] { return import_audio_file(wav, dir / "ours.flac").has_value(); });
    const auto cli = program(
        {"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", wav.string(), (dir / "ffmpeg.flac").string()});
    if (!ours.ok || !cli.ok) {
      state.SkipWithError("an import failed");
      return;
    }
    state.SetIterationTime(ours.wall_s);
    state.counters["ours_x_realtime"] = static_cast<double>(kSeconds) / ours.wall_s;
    state.counters["ours_cpu_s"] = ours.cpu_s;
    state.counters["ours_peak_mib"] = ours.peak_mib;
    state.counters["ffmpeg_x_realtime"] = static_cast<double>(kSeconds) / cli.wall_s;
    state.counters["ffmpeg_cpu_s"] = cli.cpu_s;
    state.counters["ffmpeg_peak_mib"] = cli.peak_mib;
    state.counters["wall_ratio"] = ours.wall_s / cli.wall_s;
    state.counters["cpu_ratio"] = ours.cpu_s / cli.cpu_s;
    state.counters["size_ratio"] = static_cast<double>(std::filesystem::file_size(dir / "ours.flac")) /
                                   static_cast<double>(std::filesystem::file_size(dir / "ffmpeg.flac"));
  }
}
BENCHMARK(BM_ImportHourWavVsFfmpeg)->Iterations(1)->Unit(benchmark::kSecond)->UseManualTime();

}  // namespace
}  // namespace kelvanto::audio::bench
