// Runs the diarization engine or one of its clusterers on a file and prints the result as JSON.
//   diarize_probe --segmentation S --embedding E [--threshold T] FILE.wav
//   diarize_probe --live --segmentation S --embedding E [--threshold T] FILE.wav
//     the live worker fed the file in 1-s chunks (empty gallery, no cohort), its feed closed at the end;
//     one line per "transcription:speakers" payload
//   diarize_probe --cluster FILE --dim D [--method agglomerative|hdbscan] [--threshold T | --speakers N]
// On failure the error text is the last line on standard error and the status is 1.

#include <charconv>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

#include "kelvanto/app/diarize/live_diarize.hpp"
#include "kelvanto/base/log.hpp"
#include "kelvanto/diarize/hdbscan.hpp"
#include "kelvanto/diarize/onnx_diarizer.hpp"
#include "kelvanto/shell/fake_shell.hpp"
#include "wav_samples.hpp"

namespace {

using kelvanto::diarize::DiarizeError;

int fail(const DiarizeError& error) {
  std::cerr << error.message() << '\n';
  return 1;
}

// Status 2 keeps a bad command line apart from a failed run, which ends with 1.
int usage(const std::string& why) {
  std::cerr << "usage: diarize_probe [--live] --segmentation S --embedding E [--threshold T] FILE.wav\n"
               "       diarize_probe --cluster FILE --dim D [--method agglomerative|hdbscan] "
               "[--threshold T | --speakers N]\n"
            << why << '\n';
  return 2;
}

// Accepts the text only if all of it is a number. For "12x" the parse succeeds but stops at the
// "x", short of the end, so the result is empty; an empty text fails outright, and leading spaces
// or a "+" are refused as well.
template <typename T>
std::optional<T> number(const std::string& text) {
  T value{};
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

// Audio at another sample rate is refused, not resampled, so times in the output refer to the file
// as given.
std::expected<kelvanto::app::tools::WavAudio, DiarizeError> read_16k(const std::string& file) {
  auto audio = kelvanto::app::tools::read_wav(file);
  if (!audio) return std::unexpected(DiarizeError::io(audio.error()));
  if (audio->sample_rate != kelvanto::diarize::kSampleRate) {
    return std::unexpected(
        DiarizeError::diarize("expected 16000 Hz audio, got " + std::to_string(audio->sample_rate) + " Hz"));
  }
  // Moves the samples out of the local result, which spares a copy of the whole recording.
  return std::move(*audio);
}

int diarize_file(const std::map<std::string, std::string>& options, const std::string& file,
                 float threshold) {
  using namespace kelvanto;
  auto audio = read_16k(file);
  if (!audio) return fail(audio.error());
  // `at` throws when a key is absent; `main` has already checked that both options were given. The
  // same holds in `live_file`.
  const diarize::DiarizeModelPaths paths{options.at("--segmentation"), options.at("--embedding")};
  auto engine = diarize::OnnxDiarizer::create(paths, diarize::standard_diarize_config(threshold));
  if (!engine) return fail(engine.error());
  // Filled by the callback while the engine runs, one [done, total] pair per call, and printed
  // only after the turns, so standard output carries a single JSON object.
  nlohmann::ordered_json progress = nlohmann::ordered_json::array();
  auto turns = (*engine)->diarize(audio->samples, [&](std::uint32_t done, std::uint32_t total) {
    progress.push_back({done, total});
  });
  if (!turns) return fail(turns.error());
  nlohmann::ordered_json out;
  out["turns"] = nlohmann::ordered_json::array();
  for (const auto& t : *turns) {
    out["turns"].push_back({{"start_ms", t.start_ms}, {"end_ms", t.end_ms}, {"speaker", t.speaker}});
  }
  out["progress"] = std::move(progress);
  std::cout << out.dump() << '\n';
  return 0;
}

// Queues the entire file, closes the feed and only then runs the worker, so the worker never waits
// for audio and its end does not depend on timing.
int live_file(const std::map<std::string, std::string>& options, const std::string& file, float threshold) {
  using namespace kelvanto;
  auto audio = read_16k(file);
  if (!audio) return fail(audio.error());
  auto shell = std::make_shared<shell::FakeShell>();
  // Other events are dropped. `std::endl` flushes each payload, so a reader on a pipe gets it at
  // once.
  shell->add_event_sink([](const std::string& name, const std::string& payload) {
    if (name == "transcription:speakers") std::cout << payload << std::endl;
  });
  auto [feed, input] = base::make_channel<app::LiveAudioRun>();
  // `messages` stays in scope until the function returns, which keeps this channel open but empty
  // while the worker runs.
  auto [messages, message_input] = base::make_channel<app::LiveSpeakerMessage>();
  const std::span<const float> samples = audio->samples;
  // The last chunk takes what is left: 40000 samples at 16000 Hz are sent as 16000, 16000 and
  // 8000.
  for (std::size_t at = 0; at < samples.size(); at += diarize::kSampleRate) {
    const auto chunk = samples.subspan(at, std::min<std::size_t>(diarize::kSampleRate, samples.size() - at));
    (void)feed.send(app::LiveAudioRun(chunk.begin(), chunk.end()));
  }
  // The feed closed at the file's end: the worker takes its whole windows, then ends.
  { const auto closed = std::move(feed); }
  // Nothing here sets the flag, so the closed feed is what ends the worker.
  auto stop = std::make_shared<std::atomic<bool>>(false);
  // No corrections are sent, so no corrections file is written.
  app::LiveDiarizeContext context{std::move(input),
                                  std::move(message_input),
                                  {options.at("--segmentation"), options.at("--embedding")},
                                  {},
                                  "probe",
                                  {},
                                  diarize::standard_diarize_config(threshold),
                                  {},
                                  shell::AppHandle(shell),
                                  stop,
                                  nullptr};
  // Joined at once: the payloads are all printed, and the objects the worker uses are still alive,
  // before this function returns.
  std::thread(app::live_diarize_worker, std::move(context)).join();
  return 0;
}

// Reads the file as bare floats in the machine's own byte order, one vector after another with no
// header, and prints one JSON array of labels.
int cluster_file(const std::map<std::string, std::string>& options, float threshold) {
  using namespace kelvanto::diarize;
  // A missing --dim becomes an empty text, which does not parse, so it ends in the same message as
  // a bad or zero value. Zero must be caught here because the size is divided by it below.
  const auto dim = number<std::size_t>(options.count("--dim") ? options.at("--dim") : "");
  if (!dim || *dim == 0) return usage("--dim must be a positive whole number");
  std::ifstream in(options.at("--cluster"), std::ios::binary);
  if (!in) return fail(DiarizeError::io("cannot open " + options.at("--cluster")));
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
  // With --dim 3 and four-byte floats a vector takes 12 bytes: 24 bytes hold two vectors, while 30
  // bytes are refused. An empty file passes and gives no vectors.
  if (bytes.size() % (*dim * sizeof(float)) != 0) {
    return fail(
        DiarizeError::diarize("the file does not hold whole vectors of dimension " + std::to_string(*dim)));
  }
  std::vector<Embedding> vectors(bytes.size() / (*dim * sizeof(float)), Embedding(*dim));
  for (std::size_t v = 0; v < vectors.size(); ++v) {
    // Copied byte by byte because the character buffer holds no float objects and need not be
    // aligned for them.
    std::memcpy(vectors[v].data(), bytes.data() + v * *dim * sizeof(float), *dim * sizeof(float));
  }
  const std::string method = options.count("--method") ? options.at("--method") : "agglomerative";
  Labels labels;
  if (method == "hdbscan") {
    // This method uses neither --threshold nor --speakers.
    labels = hdbscan_cluster(HdbscanClusterer(2, 1), vectors);
  } else if (method == "agglomerative") {
    // The distance applies unless --speakers is given; a speaker count replaces it, even when
    // --threshold is present too.
    StopRule stop = DistanceThreshold{threshold};
    if (options.count("--speakers")) {
      const auto n = number<std::uint64_t>(options.at("--speakers"));
      if (!n) return usage("--speakers must be a whole number");
      stop = ClusterCount{*n};
    }
    labels = agglomerative_cluster(AgglomerativeClusterer(stop, Linkage::Complete), vectors);
  } else {
    return usage("unknown method " + method);
  }
  std::cout << nlohmann::json(labels).dump() << '\n';
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  kelvanto::base::log::init_from_env("warn");
  std::map<std::string, std::string> options;
  std::vector<std::string> files;
  bool live = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Must be tested before the general branch, since --live takes no value and would otherwise
    // swallow the next argument.
    if (arg == "--live") {
      live = true;
    } else if (arg.starts_with("--")) {
      if (i + 1 >= argc) return usage("missing value for " + arg);
      // The next argument is taken as the value whatever it looks like, even if it begins with
      // "--". A repeated option keeps its last value.
      options[arg] = argv[++i];
    } else {
      files.push_back(arg);
    }
  }
  float threshold = 0.55f;
  if (options.count("--threshold")) {
    const auto t = number<float>(options.at("--threshold"));
    if (!t) return usage("--threshold must be a number");
    threshold = *t;
  }
  // Clustering needs no models or WAV file, so it is chosen before those are checked, and it takes
  // precedence over --live.
  if (options.count("--cluster")) return cluster_file(options, threshold);
  if (!options.count("--segmentation") || !options.count("--embedding") || files.size() != 1) {
    return usage("give --segmentation, --embedding and one WAV file, or --cluster");
  }
  if (live) return live_file(options, files.front(), threshold);
  return diarize_file(options, files.front(), threshold);
}
