// The release archive's unpack and signature check against the reference programs on the same
// files in the same run: a 200 MB archive (incompressible content) against `tar -xzf`, and its
// minisign verification against `minisign -V`.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "../tests/update_channel/update_test_files.hpp"
#include "kelvanto/app/update_channel/bundle_files.hpp"
#include "kelvanto/app/update_channel/minisign.hpp"
#include "kelvanto/app/update_channel/update_archive.hpp"
#include "kelvanto/base/temp_dir.hpp"

namespace kelvanto::app::update_channel {
namespace {

namespace fs = std::filesystem;

// The constructor makes every input by running shell commands: random bytes packed into a gzip
// tar, then a fresh key pair and a signature over that archive. Each step reads files written by
// the one before, so the order is fixed. A failing command aborts the process, because none of the
// benchmarks could run without its output.
struct Release {
  base::TempDir dir;
  // The external programs read these paths from disk, while the strings below hold the same
  // contents for the in-process functions, whose timings therefore contain no file read.
  fs::path archive_path, signature_path, public_path;
  std::string archive, signature, public_key;

  Release() {
    const auto d = dir.path();
    const std::string folder = (d / "src").string();
    if (std::system(("mkdir -p '" + folder +
                     "/Kelvanto.app/Contents/MacOS' && head -c 200000000 /dev/urandom > '" + folder +
                     "/Kelvanto.app/Contents/MacOS/payload' && tar -C '" + folder + "' -czf '" +
                     (d / "release.tar.gz").string() + "' Kelvanto.app")
                        .c_str()) != 0)
      std::abort();
    archive_path = d / "release.tar.gz";
    archive = testing::slurp(archive_path);
    public_path = d / "bench.pub";
    // -W makes a key without a password, so neither command stops at a prompt.
    if (std::system(("minisign -G -W -p '" + public_path.string() + "' -s '" + (d / "bench.key").string() +
                     "' >/dev/null 2>&1 && minisign -S -s '" + (d / "bench.key").string() + "' -m '" +
                     archive_path.string() + "' >/dev/null 2>&1")
                        .c_str()) != 0)
      std::abort();
    signature_path = archive_path.string() + ".minisig";
    // verify_minisign is given the whole signature and key files, comment lines included, wrapped
    // once more in base64; the minisign program reads the plain files.
    signature = testing::base64_of(testing::slurp(signature_path));
    public_key = testing::base64_of(testing::slurp(public_path));
  }
};

// Built on the first call and shared by all four benchmarks. Each calls it before its loop, so the
// costly set-up stays outside the timing.
Release& release() {
  static Release instance;
  return instance;
}

void BM_UnpackOurs(benchmark::State& state) {
  auto& r = release();
  const auto staging = r.dir.path() / "ours";
  for (auto _ : state) {
    fs::create_directories(staging);
    if (!unpack_update_archive(r.archive, staging)) state.SkipWithError("unpack failed");
    // Removal is untimed, and it lets the next round unpack into an empty folder again.
    state.PauseTiming();
    remove_tree(staging);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_UnpackOurs)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_UnpackTar(benchmark::State& state) {
  auto& r = release();
  const auto staging = r.dir.path() / "tar";
  // The timing of this command also covers the start of a shell and of tar, and reading the
  // archive from disk.
  const std::string command = "tar -C '" + staging.string() + "' -xzf '" + r.archive_path.string() + "'";
  for (auto _ : state) {
    fs::create_directories(staging);
    if (std::system(command.c_str()) != 0) state.SkipWithError("tar failed");
    state.PauseTiming();
    remove_tree(staging);
    state.ResumeTiming();
  }
}
// Wall-clock time is needed here, as the work happens in a child process whose processor time the
// benchmark's own thread does not show.
BENCHMARK(BM_UnpackTar)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_VerifyOurs(benchmark::State& state) {
  auto& r = release();
  for (auto _ : state)
    if (!verify_minisign(r.public_key, r.signature, r.archive)) state.SkipWithError("verification failed");
}
BENCHMARK(BM_VerifyOurs)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_VerifyMinisign(benchmark::State& state) {
  auto& r = release();
  const std::string command = "minisign -V -q -p '" + r.public_path.string() + "' -m '" +
                              r.archive_path.string() + "' -x '" + r.signature_path.string() + "'";
  for (auto _ : state)
    if (std::system(command.c_str()) != 0) state.SkipWithError("minisign failed");
}
BENCHMARK(BM_VerifyMinisign)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
}  // namespace kelvanto::app::update_channel
