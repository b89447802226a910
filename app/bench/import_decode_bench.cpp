// What an imported MP3 or M4A costs before whisper sees it: the import (the file to the note's FLAC)
// then the transcriber's decode of that FLAC to 16 kHz mono floats, against ffmpeg's single pass
// from the same file to 16 kHz mono floats. Rounds alternate, each side a child process of its own;
// the fixtures (an hour of speech with room noise) are made once and kept in the build tree.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "kelvanto/audio/import.hpp"
#include "kelvanto/base/temp_dir.hpp"
#include "kelvanto/transcriber/audio.hpp"
#include "kelvanto_test_paths.hpp"

// POSIX leaves this declaration to the program; run passes it on so that children inherit the
// environment.
extern char** environ;

namespace kelvanto::app {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Even, so that each side goes first equally often: twice each with four rounds.
constexpr int kRounds = 4;  // per side
constexpr int kSeconds = 3'600;

double seconds(const timeval& t) {
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}
double cpu(const rusage& usage) {
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Without `started`, waits and returns true only for a normal exit with code 0. With it, true
// means no more than that the child was launched, and the caller must reap the pid, as ffmpeg does
// through waited.
bool run(const std::vector<std::string>& argv, pid_t* started = nullptr) {
  std::vector<char*> args;
  // The spawn call wants non-const pointers in a null-terminated array. They point into argv's
  // strings, which outlive the call.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return false;
  if (started) {
    *started = pid;
    return true;
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// espeak-ng's speech looped for an hour, in stereo with independent pink noise on each channel
// (a room, so the FLAC has something to encode between the words).
fs::path hour_of_speech(const std::string& name, int rate, const std::string& codec) {
  const fs::path dir = fs::path(KELVANTO_BUILD_DIR) / "bench-cache";
  const fs::path out = dir / name;
  // A file under its final name counts as complete, which holds because it gets that name only by
  // the rename below. The name is the whole cache key: after a change to the text, the noise or
  // kSeconds, the old file must be deleted by hand.
  if (fs::exists(out)) return out;
  fs::create_directories(dir);
  const auto speech = dir / "speech.wav";
  if (!run({"espeak-ng", "-s", "150", "-w", speech.string(),
            "Good morning everyone, thanks for joining the weekly planning meeting. Let us start with the "
            "budget for the next quarter, then review the open action items from last week, and finish with "
            "the hiring plan. Maria, could you walk us through the numbers? The marketing spend came in "
            "about ten percent under the forecast, while the infrastructure costs went up."}))
    std::abort();
  // Two different seeds make the channels' noise independent, and fixed ones make it repeatable.
  const auto noise = [&](int seed) {
    return fmt::format("anoisesrc=color=pink:amplitude=0.01:sample_rate={}:seed={}", rate, seed);
  };
  // The extension is repeated at the end, as in hour-speech-44k1.mp3.partial.mp3, because ffmpeg
  // chooses the container from it.
  const auto partial = dir / (name + ".partial" + out.extension().string());
  // The speech loops without end and the noise has no end either, so -t is what stops the output
  // at kSeconds. The graph copies the mono speech to both channels, joins the two noises into one
  // stereo stream and adds them; normalize=0 keeps amix from scaling its inputs down.
  if (!run({"ffmpeg",
            "-nostdin",
            "-v",
            "error",
            "-y",
            "-stream_loop",
            "-1",
            "-i",
            speech.string(),
            "-f",
            "lavfi",
            "-i",
            noise(1),
            "-f",
            "lavfi",
            "-i",
            noise(2),
            "-filter_complex",
            fmt::format("[0:a]aresample={}[s];[1:a][2:a]amerge=inputs=2[n];[s]pan=stereo|c0=c0|c1=c0[ss];"
                        "[ss][n]amix=inputs=2:normalize=0:duration=shortest",
                        rate),
            "-t",
            std::to_string(kSeconds),
            "-c:a",
            codec,
            "-b:a",
            "128k",
            partial.string()}))
    std::abort();
  // A rename within one directory is atomic, so an interrupted encode leaves only the partial
  // file, which -y overwrites next time.
  fs::rename(partial, out);
  return out;
}

// A default Cost has ok false, so the early `return {}` exits below all read as failures.
struct Cost {
  bool ok = false;
  double wall_s = 0, cpu_s = 0, peak_mib = 0;
  // Ours only: the import's part, as the child saw it when the import returned.
  double import_wall_s = 0, import_cpu_s = 0, import_peak_mib = 0;
};

// Reaps the child and takes its figures from wait4, which reports this child's usage, while
// RUSAGE_CHILDREN would add up all the children reaped so far. The wall time runs from `start`,
// taken before the launch, to the reaping.
Cost waited(pid_t pid, Clock::time_point start) {
  int status = 0;
  rusage usage{};
  if (::wait4(pid, &status, 0, &usage) != pid) return {};
  Cost cost;
  cost.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  cost.wall_s = std::chrono::duration<double>(Clock::now() - start).count();
  cost.cpu_s = cpu(usage);
  cost.peak_mib = static_cast<double>(usage.ru_maxrss) / 1024.0;
  return cost;
}

// The two steps in a forked child, which reports the import's share through a pipe and fails when
// the floats are not the hour's.
Cost ours(const fs::path& source, const fs::path& note_flac) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return {};
  const auto start = Clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipe_fds[0]);
    // From here the child leaves only through _exit, so the exit handlers and buffered output it
    // inherited from the benchmark are not run or flushed a second time.
    const auto began = Clock::now();
    const bool imported = audio::import_audio_file(source, note_flac).has_value();
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    // Taken before the decode starts, so the figures cover the import alone. They are sent even
    // when it failed, and the exit code then tells of the failure.
    const double share[3] = {std::chrono::duration<double>(Clock::now() - began).count(), cpu(usage),
                             static_cast<double>(usage.ru_maxrss) / 1024.0};
    if (::write(pipe_fds[1], share, sizeof share) != sizeof share) ::_exit(2);
    if (!imported) ::_exit(1);
    const auto mono = transcriber::load_audio_mono_16k(note_flac);
    // At 16 kHz an hour is 57,600,000 samples. The decode may miss that by less than one second
    // either way, which leaves room for the padding that lossy codecs add.
    const auto expected = static_cast<std::size_t>(kSeconds) * transcriber::kModelRate;
    ::_exit(mono && mono->samples.size() + transcriber::kModelRate > expected &&
                    mono->samples.size() < expected + transcriber::kModelRate
                ? 0
                : 1);
  }
  ::close(pipe_fds[1]);
  double share[3] = {};
  // The parent has closed its own write end by now, so a child that dies before reporting gives
  // end of file here and not an endless wait. After a failed fork the pid test skips the read.
  const bool reported = pid > 0 && ::read(pipe_fds[0], share, sizeof share) == sizeof share;
  ::close(pipe_fds[0]);
  if (pid <= 0) return {};
  // The child is still decoding at this point, so this waits for the second step and the totals
  // cover both.
  Cost cost = waited(pid, start);
  cost.ok = cost.ok && reported;
  cost.import_wall_s = share[0];
  cost.import_cpu_s = share[1];
  cost.import_peak_mib = share[2];
  return cost;
}

// Writes raw floats to /dev/null, so the figures hold the decode, downmix and resampling but no
// disk writes.
Cost ffmpeg(const fs::path& source) {
  const auto start = Clock::now();
  pid_t pid = 0;
  if (!run({"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", source.string(), "-ac", "1", "-ar", "16000",
            "-f", "f32le", "/dev/null"},
           &pid))
    return {};
  return waited(pid, start);
}

double load_1min() {
  std::ifstream in("/proc/loadavg");
  // Stays 0 when the file can't be read. The first field is the one-minute average.
  double load = 0;
  in >> load;
  return load;
}

// Takes a copy because it sorts, and needs at least one value. An even count averages the middle
// two: 1, 2, 3, 10 gives 2.5.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Median, least and most of one figure over the rounds, as three counters.
void report(benchmark::State& state, const std::string& name, const std::vector<Cost>& runs,
            double Cost::*field) {
  std::vector<double> values;
  for (const auto& run : runs) values.push_back(run.*field);
  state.counters[name] = median(values);
  state.counters[name + "_min"] = *std::min_element(values.begin(), values.end());
  state.counters[name + "_max"] = *std::max_element(values.begin(), values.end());
}

// Ours first in even rounds, ffmpeg first in odd ones, so both meet the same load.
void import_then_decode(benchmark::State& state, const fs::path& source) {
  base::TempDir dir;
  const auto note_flac = dir / "audio.flac";
  std::vector<Cost> ours_runs, ffmpeg_runs;
  std::vector<double> cpu_ratios, wall_ratios;
  const double load_before = load_1min();
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      Cost a, b;
      if (round % 2 == 0) {
        a = ours(source, note_flac);
        b = ffmpeg(source);
      } else {
        b = ffmpeg(source);
        a = ours(source, note_flac);
      }
      if (!a.ok || !b.ok) {
        state.SkipWithError(a.ok ? "ffmpeg failed" : "the import or the decode failed");
        // A single failed round drops the whole result, so no counter is ever based on fewer
        // rounds.
        return;
      }
      ours_runs.push_back(a);
      ffmpeg_runs.push_back(b);
      // Each ratio pairs two runs made one after the other, so a slow change in machine load
      // largely cancels out. Above 1 means ours cost more: 6 s against 4 s gives 1.5.
      cpu_ratios.push_back(a.cpu_s / b.cpu_s);
      wall_ratios.push_back(a.wall_s / b.wall_s);
      // Each import then starts with no output file in place.
      fs::remove(note_flac);
    }
  }
  std::vector<Cost> decode_runs;
  for (const auto& run : ours_runs) {
    Cost decode;
    // The decode is what remains of the child's total: 10 s in all with 7 s of import leaves 3 s,
    // including the small cost of starting and ending the child. Peak memory is a high-water mark
    // and can't be split by subtraction, so no decode peak is reported.
    decode.wall_s = run.wall_s - run.import_wall_s;
    decode.cpu_s = run.cpu_s - run.import_cpu_s;
    decode_runs.push_back(decode);
  }
  report(state, "ours_cpu_s", ours_runs, &Cost::cpu_s);
  report(state, "ours_wall_s", ours_runs, &Cost::wall_s);
  report(state, "ours_peak_mib", ours_runs, &Cost::peak_mib);
  report(state, "import_cpu_s", ours_runs, &Cost::import_cpu_s);
  report(state, "import_wall_s", ours_runs, &Cost::import_wall_s);
  report(state, "import_peak_mib", ours_runs, &Cost::import_peak_mib);
  report(state, "decode_cpu_s", decode_runs, &Cost::cpu_s);
  report(state, "decode_wall_s", decode_runs, &Cost::wall_s);
  report(state, "ffmpeg_cpu_s", ffmpeg_runs, &Cost::cpu_s);
  report(state, "ffmpeg_wall_s", ffmpeg_runs, &Cost::wall_s);
  report(state, "ffmpeg_peak_mib", ffmpeg_runs, &Cost::peak_mib);
  state.counters["cpu_ratio"] = median(cpu_ratios);
  state.counters["cpu_ratio_min"] = *std::min_element(cpu_ratios.begin(), cpu_ratios.end());
  state.counters["cpu_ratio_max"] = *std::max_element(cpu_ratios.begin(), cpu_ratios.end());
  state.counters["wall_ratio"] = median(wall_ratios);
  state.counters["wall_ratio_min"] = *std::min_element(wall_ratios.begin(), wall_ratios.end());
  state.counters["wall_ratio_max"] = *std::max_element(wall_ratios.begin(), wall_ratios.end());
  // A ratio of two medians, unlike cpu_ratio, which is a median of ratios. It must come after the
  // report calls, since reading a counter not yet set would create it as zero.
  state.counters["import_cpu_ratio"] =
      state.counters["import_cpu_s"].value / state.counters["ffmpeg_cpu_s"].value;
  state.counters["load_before"] = load_before;
  state.counters["load_after"] = load_1min();
}

void BM_ImportThenDecodeHourMp3VsFfmpeg(benchmark::State& state) {
  // 44.1 kHz is no whole multiple of 16 kHz, whereas the 48 kHz M4A below is exactly three times
  // it, so the two cases ask different work of the resampler.
  import_then_decode(state, hour_of_speech("hour-speech-44k1.mp3", 44'100, "libmp3lame"));
}
// One iteration already holds all the rounds, so the time the library prints is for the whole set;
// the counters carry the results.
BENCHMARK(BM_ImportThenDecodeHourMp3VsFfmpeg)->Iterations(1)->Unit(benchmark::kSecond);

void BM_ImportThenDecodeHourM4aVsFfmpeg(benchmark::State& state) {
  import_then_decode(state, hour_of_speech("hour-speech-48k.m4a", 48'000, "aac"));
}
BENCHMARK(BM_ImportThenDecodeHourM4aVsFfmpeg)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace kelvanto::app
