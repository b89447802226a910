// Importing one hour of 48 kHz stereo speech (WAV, and MP3 and M4A made from it) as a FLAC
// recording, against `ffmpeg` converting the same file to 16-bit FLAC, in the same run: rounds
// alternate ours, ffmpeg, ours, ffmpeg ... (the first side swapped every round), each side a fresh
// process (ours: this program again, doing nothing but the import), so CPU time (user + system,
// from wait4) and peak RSS are the process's own. Counters: the median of each side's figures and
// of the per-round ratios, with the range of the ratios; the load average before and after. For
// the WAV, also the CPU time of the recording writer alone on the same samples (libFLAC at the
// recording's settings, the MD5 and the landing), against ffmpeg's whole.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

#include "kelvanto/audio/import.hpp"
#include "kelvanto/audio/recording_writer.hpp"
#include "kelvanto/base/temp_dir.hpp"
#include "speech_fixture.hpp"

namespace kelvanto::audio::bench {
namespace {

constexpr std::uint32_t kRate = 48'000;
constexpr std::uint64_t kSeconds = 3'600;
constexpr int kRounds = 6;
constexpr const char* kFromVar = "KELVANTO_BENCH_IMPORT_FROM";
constexpr const char* kToVar = "KELVANTO_BENCH_IMPORT_TO";

constexpr const char* kWriterVar = "KELVANTO_BENCH_WRITER_ONLY";

// The WAV's samples, read whole, through the recording writer alone as the import makes it (the
// same encoders, MD5 and landing, none of the reading and decoding); the CPU time of that part is
// written beside the output, as text.
bool writer_alone(const std::filesystem::path& wav, const std::filesystem::path& to) {
  const auto bytes = read_raw<std::int16_t>(wav);
  const std::span<const std::int16_t> samples = std::span(bytes).subspan(22);  // the 44-byte header
  const double before = cpu_seconds(RUSAGE_SELF);
  auto writer = RecordingWriter::create(to, {kRate, 2, 16}, 4);
  if (!writer) return false;
  for (std::size_t at = 0; at < samples.size(); at += 64 * 1024) {
    if (!writer->write_i16(samples.subspan(at, std::min<std::size_t>(64 * 1024, samples.size() - at))))
      return false;
  }
  if (!std::move(*writer).finalize()) return false;
  std::ofstream(to.string() + ".cpu") << cpu_seconds(RUSAGE_SELF) - before;
  return true;
}

// This program started again with the variables set is the import (or the writer) and nothing else.
[[maybe_unused]] const bool kImportChild = [] {
  const char* from = std::getenv(kFromVar);
  const char* to = std::getenv(kToVar);
  if (from == nullptr || to == nullptr) return false;
  const bool ok =
      std::getenv(kWriterVar) != nullptr ? writer_alone(from, to) : import_audio_file(from, to).has_value();
  ::_exit(ok ? 0 : 1);
}();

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

// Runs a program and waits for it, counting its threads every few milliseconds on the way.
ChildCost program(const std::vector<std::string>& argv, const std::vector<std::string>& env = {}) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (char** e = environ; *e != nullptr; ++e) envp.push_back(*e);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  if (posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), envp.data()) != 0) return {};
  int status = 0;
  rusage usage{};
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

double load_average() {
  std::ifstream in("/proc/loadavg");
  double one = 0;
  in >> one;
  return one;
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

// The hour as `name` ("hour.wav", "hour.mp3": LAME at 128 kb/s, "hour.m4a": FFmpeg's AAC at
// 128 kb/s), made once per run.
std::filesystem::path fixture(const std::string& name) {
  static base::TempDir dir;
  const auto path = dir.path() / name;
  if (std::filesystem::exists(path)) return path;
  const auto wav = dir.path() / "hour.wav";
  if (!std::filesystem::exists(wav)) hour_of_speech(dir.path());
  if (name != "hour.wav") {
    const std::string codec = name.ends_with(".mp3") ? "libmp3lame" : "aac";
    if (!run({"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", wav.string(), "-c:a", codec, "-b:a", "128k",
              path.string()}))
      throw std::runtime_error("ffmpeg could not make " + name);
  }
  return path;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n == 0 ? 0 : n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// ffmpeg's side: the same file to a FLAC of the same sample format (16-bit, the source's rate and
// channels) with its FLAC encoder's defaults (compression level 5), on its one encoding thread.
void import_vs_ffmpeg(benchmark::State& state, const std::string& name) {
  const auto source = fixture(name);
  base::TempDir out;
  const auto self = std::filesystem::read_symlink("/proc/self/exe").string();
  const auto ours = [&] {
    return program({self}, {fmt::format("{}={}", kFromVar, source.string()),
                            fmt::format("{}={}", kToVar, (out.path() / "ours.flac").string())});
  };
  const auto ffmpeg = [&] {
    return program({"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-y", "-i", source.string(), "-c:a", "flac",
                    "-sample_fmt", "s16", (out.path() / "ffmpeg.flac").string()});
  };
  // The writer's share: the same hour through the recording writer alone, once after the rounds.
  const auto writer = [&] {
    const auto to = out.path() / "writer.flac";
    const auto ran =
        program({self}, {fmt::format("{}={}", kFromVar, source.string()),
                         fmt::format("{}={}", kToVar, to.string()), fmt::format("{}=1", kWriterVar)});
    double cpu = 0;
    std::ifstream(to.string() + ".cpu") >> cpu;
    return ran.ok ? cpu : 0.0;
  };
  for (auto _ : state) {
    const double load_before = load_average();
    std::vector<ChildCost> a, b;
    std::vector<double> cpu, wall, memory;
    for (int round = 0; round < kRounds; ++round) {
      ChildCost x, y;
      if (round % 2 == 0) {
        x = ours();
        y = ffmpeg();
      } else {
        y = ffmpeg();
        x = ours();
      }
      if (!x.ok || !y.ok) {
        state.SkipWithError("an import failed");
        return;
      }
      a.push_back(x);
      b.push_back(y);
      cpu.push_back(x.cpu_s / y.cpu_s);
      wall.push_back(x.wall_s / y.wall_s);
      memory.push_back(x.peak_mib / y.peak_mib);
    }
    const auto of = [](const std::vector<ChildCost>& costs, double ChildCost::*field) {
      std::vector<double> values;
      for (const auto& c : costs) values.push_back(c.*field);
      return median(values);
    };
    state.SetIterationTime(of(a, &ChildCost::wall_s));
    state.counters["ours_wall_s"] = of(a, &ChildCost::wall_s);
    state.counters["ours_cpu_s"] = of(a, &ChildCost::cpu_s);
    state.counters["ours_peak_mib"] = of(a, &ChildCost::peak_mib);
    state.counters["ffmpeg_wall_s"] = of(b, &ChildCost::wall_s);
    state.counters["ffmpeg_cpu_s"] = of(b, &ChildCost::cpu_s);
    state.counters["ffmpeg_peak_mib"] = of(b, &ChildCost::peak_mib);
    std::size_t threads = 0, ffmpeg_threads = 0;
    for (const auto& c : a) threads = std::max(threads, c.threads);
    for (const auto& c : b) ffmpeg_threads = std::max(ffmpeg_threads, c.threads);
    state.counters["ours_threads"] = static_cast<double>(threads);
    state.counters["ffmpeg_threads"] = static_cast<double>(ffmpeg_threads);
    state.counters["cpu_ratio"] = median(cpu);
    state.counters["cpu_ratio_min"] = *std::min_element(cpu.begin(), cpu.end());
    state.counters["cpu_ratio_max"] = *std::max_element(cpu.begin(), cpu.end());
    state.counters["wall_ratio"] = median(wall);
    state.counters["wall_ratio_min"] = *std::min_element(wall.begin(), wall.end());
    state.counters["wall_ratio_max"] = *std::max_element(wall.begin(), wall.end());
    state.counters["memory_ratio"] = median(memory);
    state.counters["memory_ratio_max"] = *std::max_element(memory.begin(), memory.end());
    state.counters["size_ratio"] =
        static_cast<double>(std::filesystem::file_size(out.path() / "ours.flac")) /
        static_cast<double>(std::filesystem::file_size(out.path() / "ffmpeg.flac"));
    if (name.ends_with(".wav")) {
      const double alone = writer();
      state.counters["writer_alone_cpu_s"] = alone;
      state.counters["writer_alone_vs_ffmpeg"] = alone / of(b, &ChildCost::cpu_s);
    }
    state.counters["load_before"] = load_before;
    state.counters["load_after"] = load_average();
  }
}

void BM_ImportHourWavVsFfmpeg(benchmark::State& state) {
  import_vs_ffmpeg(state, "hour.wav");
}
void BM_ImportHourMp3VsFfmpeg(benchmark::State& state) {
  import_vs_ffmpeg(state, "hour.mp3");
}
void BM_ImportHourM4aVsFfmpeg(benchmark::State& state) {
  import_vs_ffmpeg(state, "hour.m4a");
}
BENCHMARK(BM_ImportHourWavVsFfmpeg)->Iterations(1)->Unit(benchmark::kSecond)->UseManualTime();
BENCHMARK(BM_ImportHourMp3VsFfmpeg)->Iterations(1)->Unit(benchmark::kSecond)->UseManualTime();
BENCHMARK(BM_ImportHourM4aVsFfmpeg)->Iterations(1)->Unit(benchmark::kSecond)->UseManualTime();

}  // namespace
}  // namespace kelvanto::audio::bench
