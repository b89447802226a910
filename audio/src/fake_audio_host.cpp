/*
 * Stands in for real audio hardware with devices and a system audio source described by a JSON
 * script. Parsing fills plain structs (`FakeDevice`, `SystemScript`, `Signal`), and the two host
 * classes answer queries from them, with scripted delays and errors. An opened stream copies its
 * struct and, once started, lets a `Delivery` thread compute the signal and hand it to the
 * callback in chunks. Destroying a `Delivery` joins its thread, and the streams rely on this to
 * end callbacks before their own members go. Script mistakes travel as `ScriptError` and come out
 * of `fake_hosts_from_script` as an error string.
 */
#include "kelvanto/audio/fake_audio_host.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <numbers>
#include <optional>
#include <thread>
#include <vector>

#include "kelvanto/base/file_read.hpp"
#include "kelvanto/base/json_reader.hpp"
#include "wav_header.hpp"

namespace kelvanto::audio {
namespace {

namespace json = base::json;
using Clock = std::chrono::steady_clock;

// Thrown by the parsing helpers below and caught in `fake_hosts_from_script`, which puts `why`
// into its error result.
struct ScriptError {
  std::string why;
};

// Accepts the three numeric kinds of the JSON reader. Integers beyond 2^53 may be rounded, since a
// double cannot hold them all.
double number(const json::Value& value) {
  switch (value.kind()) {
    case json::Kind::u64:
      return static_cast<double>(value.as_u64());
    case json::Kind::i64:
      return static_cast<double>(value.as_i64());
    case json::Kind::f64:
      return value.as_f64();
    default:
      throw ScriptError{"expected a number"};
  }
}

// A missing key and an explicit null both count as not given, so callers can apply a default with
// `value_or`; a value of another type throws.
std::optional<double> number_at(const json::Value& object, std::string_view key) {
  const json::Value* value = object.find(key);
  if (!value || value->is_null()) return std::nullopt;
  return number(*value);
}

std::optional<std::string> text_at(const json::Value& object, std::string_view key) {
  const json::Value* value = object.find(key);
  if (!value || value->is_null()) return std::nullopt;
  if (!value->is_string()) throw ScriptError{fmt::format("`{}` must be a string", key)};
  return value->as_string();
}

// Unlike `number_at` and `text_at`, an explicit null is an error here; only a missing key gives
// `fallback`.
bool flag_at(const json::Value& object, std::string_view key, bool fallback) {
  const json::Value* value = object.find(key);
  if (!value) return fallback;
  if (!value->is_bool()) throw ScriptError{fmt::format("`{}` must be true or false", key)};
  return value->as_bool();
}

// Fractions are cut off, so 2.9 becomes 2 ms, and a missing key gives 0, which means no delay for
// the hangs and no unplugging for `unplug_after`.
std::chrono::milliseconds ms_at(const json::Value& object, std::string_view key) {
  return std::chrono::milliseconds(static_cast<std::int64_t>(number_at(object, key).value_or(0)));
}

// Compares with `sample_format_name`, so the script's spelling is the one that function produces,
// case included.
SampleFormat sample_format_from(std::string_view name) {
  for (auto format :
       {SampleFormat::I8, SampleFormat::I16, SampleFormat::I32, SampleFormat::I64, SampleFormat::U8,
        SampleFormat::U16, SampleFormat::U32, SampleFormat::U64, SampleFormat::F32, SampleFormat::F64}) {
    if (sample_format_name(format) == name) return format;
  }
  throw ScriptError{fmt::format("unknown sample format `{}`", name)};
}

// The text "gone" selects the error for a vanished device; other text becomes the message of a
// backend error.
std::optional<HostError> host_error_at(const json::Value& object, std::string_view key) {
  auto text = text_at(object, key);
  if (!text) return std::nullopt;
  return *text == "gone" ? HostError::gone() : HostError::backend(*text);
}

// A whole WAV file held in memory, with the rate and channel count from its header.
struct WavSamples {
  std::vector<double> values;  // interleaved, full scale ±1
  std::uint32_t rate = 0;
  std::uint16_t channels = 0;
};

// 16-bit integer or 32-bit float samples of a WAV file, as many as it really holds.
WavSamples read_wav(const std::string& path) {
  wav::File file(std::fopen(path.c_str(), "rb"));
  if (!file) throw ScriptError{fmt::format("cannot open `{}`: {}", path, std::strerror(errno))};
  auto header = wav::read_header(file.get());
  if (!header) throw ScriptError{fmt::format("`{}`: {}", path, header.error().detail)};
  const bool pcm16 = header->format == wav::kFormatPcm && header->bits == 16;
  const bool float32 = header->format == wav::kFormatFloat && header->bits == 32;
  if (!pcm16 && !float32) throw ScriptError{fmt::format("`{}`: only 16-bit or float WAV files", path)};
  WavSamples wav{{}, header->sample_rate, header->channels};
  const std::size_t width = header->bits / 8U;
  std::array<unsigned char, 4096> bytes{};
  // Rounds down to whole samples: with 16-bit data, 1001 bytes become 1000.
  std::uint64_t left = header->data_bytes / width * width;
  // The buffer size is a multiple of both sample widths, 2 and 4, so a sample does not straddle
  // two reads.
  while (left > 0) {
    const std::size_t got =
        std::fread(bytes.data(), 1, std::min<std::uint64_t>(left, bytes.size()), file.get());
    for (std::size_t at = 0; at + width <= got; at += width) {
      if (pcm16) {
        // Copied with `memcpy` because the byte buffer gives no promise of alignment for the
        // sample type.
        std::int16_t sample = 0;
        std::memcpy(&sample, bytes.data() + at, 2);
        // Dividing by 32768 maps -32768 to exactly -1, while 32767 stays just below 1.
        wav.values.push_back(sample / 32768.0);
      } else {
        float sample = 0;
        std::memcpy(&sample, bytes.data() + at, 4);
        wav.values.push_back(sample);
      }
    }
    if (got < std::min<std::uint64_t>(left, bytes.size())) break;  // the file holds less than it claims
    left -= got;
  }
  return wav;
}

// A generated signal, `samples` long (none: endless), delivered in chunks.
struct Signal {
  // `values` holds the numbers for the kinds `values` and `wav`; the `wav_` fields are set only
  // for `wav`. `chunk` and `samples` count single samples over all channels, not frames.
  enum class Kind { silence, constant, sine, values, wav } kind = Kind::silence;
  double value = 0;
  double frequency = 440;
  std::vector<double> values;
  std::uint32_t wav_rate = 0;
  std::uint16_t wav_channels = 0;
  std::optional<std::uint64_t> samples;
  bool realtime = false;
  std::size_t chunk = 480;

  // `object` describes the signal itself and may be null, which means silence; pacing and chunk
  // size are read from `owner`, the device or system entry around it. Length is settled in steps,
  // later ones winning: the size of a `values` array, the size of the WAV data, then an explicit
  // `samples`. If none applies, a realtime signal is endless and any other stops after 16000
  // samples, so that an unpaced one does not run on without end.
  static Signal from(const json::Value* object, const json::Value& owner) {
    Signal signal;
    if (auto pacing = text_at(owner, "pacing")) signal.realtime = *pacing == "realtime";
    if (auto chunk = number_at(owner, "chunk")) signal.chunk = static_cast<std::size_t>(*chunk);
    if (!object) {
      if (!signal.realtime) signal.samples = 16000;
      return signal;
    }
    const std::string kind = text_at(*object, "kind").value_or("silence");
    if (kind == "constant")
      signal.kind = Kind::constant;
    else if (kind == "sine")
      signal.kind = Kind::sine;
    else if (kind == "values")
      signal.kind = Kind::values;
    else if (kind == "wav")
      signal.kind = Kind::wav;
    else if (kind != "silence")
      throw ScriptError{fmt::format("unknown signal `{}`", kind)};
    signal.value = number_at(*object, "value").value_or(0.5);
    signal.frequency = number_at(*object, "frequency").value_or(440);
    // Read whatever the kind is, so a `values` array also sets the length of, say, a sine.
    if (const json::Value* values = object->find("values"); values && values->is_array()) {
      for (const auto& item : values->as_array()) signal.values.push_back(number(item));
      signal.samples = signal.values.size();
    }
    if (signal.kind == Kind::wav) {
      auto path = text_at(*object, "path");
      if (!path) throw ScriptError{"a wav signal needs a `path`"};
      auto wav = read_wav(*path);
      signal.values = std::move(wav.values);
      signal.samples = signal.values.size();
      signal.wav_rate = wav.rate;
      signal.wav_channels = wav.channels;
    }
    // May exceed the number of stored values; `at` then starts over from the first one.
    if (auto samples = number_at(*object, "samples")) signal.samples = static_cast<std::uint64_t>(*samples);
    if (!signal.samples && !signal.realtime) signal.samples = 16000;
    return signal;
  }

  // `index` counts interleaved samples. For a sine it is divided by the channel count to get the
  // frame, so with two channels, samples 4 and 5 both belong to frame 2 and carry the same value.
  double at(std::uint64_t index, std::uint32_t rate, std::uint16_t channels) const {
    switch (kind) {
      case Kind::silence:
        return 0;
      case Kind::constant:
        return value;
      case Kind::sine:
        return value *
               std::sin(2 * std::numbers::pi * frequency * static_cast<double>(index / channels) / rate);
      case Kind::values:
      case Kind::wav:
        // Wraps around: with three values, index 7 gives the value at 1. An empty list is checked
        // first because the remainder by zero is undefined.
        return values.empty() ? 0 : values[index % values.size()];
    }
    return 0;
  }
};

// Delivers a signal from a thread of its own until stopped, the signal ends or `unplug_after`.
class Delivery {
 public:
  using Chunk = std::function<void(const std::byte* bytes, std::size_t samples)>;

  // The thread starts here and owns the signal and both callbacks through its lambda; `run` only
  // borrows them.
  Delivery(Signal signal, DeviceFormat format, Chunk chunk, std::chrono::milliseconds unplug_after,
           std::function<void()> on_unplug)
      : thread_([this, signal = std::move(signal), format, chunk = std::move(chunk), unplug_after,
                 on_unplug = std::move(on_unplug)] { run(signal, format, chunk, unplug_after, on_unplug); }) {
  }
  // Returns only after the thread has ended, so no callback runs afterwards. It must not be called
  // from within one of the callbacks, since a thread cannot join itself.
  ~Delivery() {
    {
      // Set under the mutex so that the change cannot fall between the thread's check of
      // `stopping_` and its going to sleep.
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }

 private:
  void run(const Signal& signal, DeviceFormat format, const Chunk& chunk,
           std::chrono::milliseconds unplug_after, const std::function<void()>& on_unplug) {
    const auto began = Clock::now();
    const std::size_t size = format.format == SampleFormat::F32 ? 4 : 2;
    // Samples listed in the script go into integer formats as the numbers written there; the other
    // kinds, `wav` included, are scaled from ±1.
    const bool raw = signal.kind == Signal::Kind::values;
    std::vector<std::byte> bytes(signal.chunk * size);
    std::uint64_t index = 0;
    // Time one chunk lasts. 480 samples at 48000 Hz take 10 ms in mono and 5 ms in stereo, as the
    // chunk is shared by the channels. A zero rate or channel count gives no pause instead of a
    // division by zero.
    const auto chunk_time = std::chrono::microseconds(format.rate && format.channels
                                                          ? signal.chunk * 1'000'000 /
                                                                (std::uint64_t(format.rate) * format.channels)
                                                          : 0);
    while (!signal.samples || index < *signal.samples) {
      // Checked only between chunks, so the unplugging can come a little later than asked, by up
      // to about one chunk's time.
      if (unplug_after.count() > 0 && Clock::now() - began >= unplug_after) {
        on_unplug();
        return;
      }
      // The last chunk may be short: 1000 samples in chunks of 480 go out as 480, 480 and 40.
      const std::size_t count =
          signal.samples ? std::min<std::uint64_t>(signal.chunk, *signal.samples - index) : signal.chunk;
      for (std::size_t i = 0; i < count; ++i, ++index) {
        const double v = signal.at(index, format.rate, format.channels);
        std::byte* out = bytes.data() + i * size;
        if (format.format == SampleFormat::F32) {
          const float f = static_cast<float>(v);
          std::memcpy(out, &f, 4);
        } else if (format.format == SampleFormat::U16) {
          // Unsigned samples are centred: -1 becomes 0, 0 becomes 32767 and 1 becomes 65534.
          const auto u = static_cast<std::uint16_t>(raw ? v : std::lround((v + 1) * 32767));
          std::memcpy(out, &u, 2);
        } else {
          // Clamped before scaling, so a value of 1.5 goes out as 32767 and does not wrap to a
          // negative number.
          const auto s = static_cast<std::int16_t>(raw ? v : std::lround(std::clamp(v, -1.0, 1.0) * 32767));
          std::memcpy(out, &s, 2);
        }
      }
      // Called without the mutex, so a slow callback does not keep the destructor from setting
      // `stopping_`. The bytes are overwritten by the next chunk, so the receiver must copy what
      // it wants to keep.
      chunk(bytes.data(), count);
      std::unique_lock lock(mutex_);
      // The predicate is tested before any waiting, so even with a pause of zero a stop request is
      // noticed after each chunk. The pause starts when the callback returns, so the callback's
      // own time adds to the interval.
      if (wake_.wait_for(lock, signal.realtime ? chunk_time : std::chrono::microseconds(0),
                         [&] { return stopping_; })) {
        return;
      }
    }
    // The signal ended before the unplug time. The device stays connected but quiet until then,
    // unless it is stopped first.
    if (unplug_after.count() > 0) {
      std::unique_lock lock(mutex_);
      if (!wake_.wait_until(lock, began + unplug_after, [&] { return stopping_; })) on_unplug();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  // Declared last so that the mutex, condition variable and flag exist before the thread starts
  // using them.
  std::thread thread_;
};

// One scripted device. The hangs are slept through before the matching call answers, and an error,
// if set, is returned after the hang.
struct FakeDevice {
  DeviceId id = 0;
  std::optional<std::string> name;
  bool input = true;
  bool output = false;
  std::optional<Transport> transport;
  DeviceFormat format{48000, 1, SampleFormat::F32};
  Signal signal;
  std::optional<HostError> format_error, open_error, play_error;
  std::chrono::milliseconds format_hang{0}, open_hang{0}, unplug_after{0};
  // Shared by all copies of the device, so when a stream unplugs its own copy, the host's entry
  // disappears too.
  std::shared_ptr<std::atomic<bool>> removed = std::make_shared<std::atomic<bool>>(false);
};

// Plays the device's signal in the format given at opening. It works on a copy of the device, and
// its delivery callbacks capture `this`, so it must stay at one address while playing.
class FakeInputStream final : public InputStream {
 public:
  FakeInputStream(const FakeDevice& device, DeviceFormat format, InputDataCallback on_data,
                  InputErrorCallback on_error, bool watch_alive)
      : device_(device),
        format_(format),
        on_data_(std::move(on_data)),
        on_error_(std::move(on_error)),
        watch_alive_(watch_alive) {}
  // Joins the delivery thread while `on_data_` and `on_error_` still exist.
  ~FakeInputStream() override { delivery_.reset(); }

  std::expected<void, HostError> play() override {
    if (device_.play_error) return std::unexpected(*device_.play_error);
    // A second `play` first ends the running delivery, then starts the signal from its beginning.
    delivery_.emplace(
        device_.signal, format_,
        [this](const std::byte* bytes, std::size_t samples) { on_data_(bytes, samples); },
        device_.unplug_after,
        [this] {
          // Marked before the error is reported, so a handler that lists the devices again no
          // longer finds this one. Without `watch_alive_` the device goes away and the stream gets
          // no error.
          device_.removed->store(true);
          if (watch_alive_) on_error_(HostError::gone());
        });
    return {};
  }

 private:
  FakeDevice device_;
  DeviceFormat format_;
  InputDataCallback on_data_;
  InputErrorCallback on_error_;
  bool watch_alive_;
  std::optional<Delivery> delivery_;
};

// Answers from `devices_list`, which is filled before the host is handed out and must not change
// afterwards, since `find` returns pointers into it. An unplugged device is treated like an
// unknown id in every query.
class FakeAudioHost final : public AudioHost {
 public:
  std::vector<FakeDevice> devices_list;
  std::optional<std::string> devices_error;
  std::optional<DeviceId> default_input_id, default_output_id;

  std::expected<std::vector<DeviceId>, HostError> devices() override {
    if (devices_error) return std::unexpected(HostError::backend(*devices_error));
    std::vector<DeviceId> ids;
    for (const auto& device : devices_list) {
      if (!device.removed->load()) ids.push_back(device.id);
    }
    return ids;
  }
  std::optional<std::string> device_name(DeviceId id) override {
    const FakeDevice* device = find(id);
    return device ? device->name : std::nullopt;
  }
  bool has_input(DeviceId id) override {
    const FakeDevice* device = find(id);
    return device && device->input;
  }
  std::optional<DeviceId> default_input() override { return present(default_input_id); }
  std::optional<DeviceId> default_output() override { return present(default_output_id); }
  std::optional<std::string> output_name(DeviceId id) override { return device_name(id); }
  std::optional<Transport> transport(DeviceId id) override {
    const FakeDevice* device = find(id);
    return device ? device->transport : std::nullopt;
  }
  // An unknown or unplugged device fails at once, without the scripted hang.
  std::expected<DeviceFormat, HostError> input_format(DeviceId id) override {
    const FakeDevice* device = find(id);
    if (!device) return std::unexpected(HostError::gone());
    std::this_thread::sleep_for(device->format_hang);
    if (device->format_error) return std::unexpected(*device->format_error);
    return device->format;
  }
  std::expected<void, HostError> buffer_size_range(DeviceId id) override {
    if (!find(id)) return std::unexpected(HostError::gone());
    return {};
  }
  // `format` is the caller's choice and is not compared with the device's own; the samples are
  // generated in it.
  std::expected<std::unique_ptr<InputStream>, HostError> open_input(DeviceId id, DeviceFormat format,
                                                                    InputDataCallback on_data,
                                                                    InputErrorCallback on_error,
                                                                    bool watch_alive) override {
    const FakeDevice* device = find(id);
    if (!device) return std::unexpected(HostError::gone());
    std::this_thread::sleep_for(device->open_hang);
    if (device->open_error) return std::unexpected(*device->open_error);
    return std::make_unique<FakeInputStream>(*device, format, std::move(on_data), std::move(on_error),
                                             watch_alive);
  }

 private:
  // If ids are repeated in the script, the first device still plugged in is used.
  const FakeDevice* find(DeviceId id) const {
    for (const auto& device : devices_list) {
      if (device.id == id && !device.removed->load()) return &device;
    }
    return nullptr;
  }
  // A default that is unplugged or not in the list becomes no default; no other device takes its
  // place.
  std::optional<DeviceId> present(std::optional<DeviceId> id) const {
    return id && find(*id) ? id : std::nullopt;
  }
};

// Behaviour of the system audio source. Each stream gets its own copy, so streams do not influence
// each other.
struct SystemScript {
  std::vector<CaptureTarget> targets;
  std::optional<std::string> discovery_error, config_error, start_error, stop_error;
  std::chrono::milliseconds discovery_hang{0}, start_hang{0}, stop_hang{0};
  Signal signal;
  bool concurrent = false;
};

// Feeds the scripted signal to one handler as 16 kHz mono float. Set the handler before `start`,
// because the delivery threads read `handler_` without a lock.
class FakeSystemStream final : public SystemAudioStream {
 public:
  explicit FakeSystemStream(const SystemScript& script) : script_(script) {}
  // Joins the delivery threads while `handler_` is still there for them to call.
  ~FakeSystemStream() override { deliveries_.clear(); }

  void add_audio_output(AudioOutputHandler handler) override { handler_ = std::move(handler); }
  std::expected<void, std::string> start() override {
    std::this_thread::sleep_for(script_.start_hang);
    if (script_.start_error) return std::unexpected(*script_.start_error);
    // With `concurrent` two threads each deliver the full signal from its start, so the handler
    // can be entered by both at once.
    const int threads = script_.concurrent ? 2 : 1;
    for (int i = 0; i < threads; ++i) {
      deliveries_.push_back(std::make_unique<Delivery>(
          script_.signal, DeviceFormat{16000, 1, SampleFormat::F32},
          [this](const std::byte* bytes, std::size_t samples) {
            // The span and the bytes behind it are valid only during the handler call.
            const std::span<const std::byte> buffer(bytes, samples * sizeof(float));
            if (handler_) handler_(OutputType::audio, std::span(&buffer, 1));
          },
          std::chrono::milliseconds(0), [] {}));
    }
    return {};
  }
  std::expected<void, std::string> stop() override {
    std::this_thread::sleep_for(script_.stop_hang);
    // Cleared before the scripted error is returned, so the handler is quiet after `stop` even
    // when it reports failure.
    deliveries_.clear();
    if (script_.stop_error) return std::unexpected(*script_.stop_error);
    return {};
  }

 private:
  SystemScript script_;
  AudioOutputHandler handler_;
  std::vector<std::unique_ptr<Delivery>> deliveries_;
};

class FakeSystemAudioHost final : public SystemAudioHost {
 public:
  SystemScript script;

  std::expected<std::vector<CaptureTarget>, std::string> discover() override {
    std::this_thread::sleep_for(script.discovery_hang);
    if (script.discovery_error) return std::unexpected(*script.discovery_error);
    return script.targets;
  }
  std::expected<std::shared_ptr<SystemAudioStream>, std::string> make_stream(const CaptureTarget&) override {
    if (script.config_error) return std::unexpected(*script.config_error);
    return std::make_shared<FakeSystemStream>(script);
  }
  // Access counts as granted only if discovery would succeed and find a target, so a script
  // without a `system` entry reports none.
  bool screen_capture_access() override { return !script.discovery_error && !script.targets.empty(); }
};

// Builds a device from its script entry; what is left out gets a default, such as id 0, input only
// and 48 kHz mono float.
FakeDevice device_from(const json::Value& object) {
  if (!object.is_object()) throw ScriptError{"a device must be an object"};
  FakeDevice device;
  device.id = static_cast<DeviceId>(number_at(object, "id").value_or(0));
  device.name = text_at(object, "name");
  device.input = flag_at(object, "input", true);
  device.output = flag_at(object, "output", false);
  if (auto code = text_at(object, "transport")) {
    if (code->size() != 4) throw ScriptError{"a transport has four characters"};
    device.transport = fourcc(*code);
  }
  // Once a `format` object is given, fields missing from it take these defaults and not the values
  // of a WAV file.
  if (const json::Value* format = object.find("format"); format && format->is_object()) {
    device.format.rate = static_cast<std::uint32_t>(number_at(*format, "rate").value_or(48000));
    device.format.channels = static_cast<std::uint16_t>(number_at(*format, "channels").value_or(1));
    device.format.format = sample_format_from(text_at(*format, "sample").value_or("F32"));
  }
  device.signal = Signal::from(object.find("signal"), object);
  // A device playing a WAV file has the file's rate and channels unless the script says otherwise.
  if (device.signal.kind == Signal::Kind::wav && !object.find("format")) {
    device.format.rate = device.signal.wav_rate;
    device.format.channels = device.signal.wav_channels;
  }
  device.format_error = host_error_at(object, "format_error");
  device.open_error = host_error_at(object, "open_error");
  device.play_error = host_error_at(object, "play_error");
  device.format_hang = ms_at(object, "format_hang_ms");
  device.open_hang = ms_at(object, "open_hang_ms");
  device.unplug_after = ms_at(object, "unplug_after_ms");
  return device;
}

// Without a `system` entry the defaults remain: no targets, no errors and no delays. The entry is
// also passed as the signal's owner, so its `pacing` and `chunk` apply.
SystemScript system_from(const json::Value* object) {
  SystemScript script;
  if (!object) return script;
  if (const json::Value* targets = object->find("targets"); targets && targets->is_array()) {
    for (const auto& target : targets->as_array()) {
      if (!target.is_string()) throw ScriptError{"a target must be a string"};
      script.targets.push_back({target.as_string()});
    }
  }
  script.discovery_error = text_at(*object, "discovery_error");
  script.config_error = text_at(*object, "config_error");
  script.start_error = text_at(*object, "start_error");
  script.stop_error = text_at(*object, "stop_error");
  script.discovery_hang = ms_at(*object, "discovery_hang_ms");
  script.start_hang = ms_at(*object, "start_hang_ms");
  script.stop_hang = ms_at(*object, "stop_hang_ms");
  script.signal = Signal::from(object->find("signal"), *object);
  script.concurrent = flag_at(*object, "concurrent", false);
  return script;
}

}  // namespace

std::expected<AudioHosts, std::string> fake_hosts_from_script(std::string_view json_text) {
  auto script = json::parse(json_text);
  if (!script) return std::unexpected(fmt::format("fake audio script: {}", script.error().to_string()));
  if (!script->is_object()) return std::unexpected(std::string("fake audio script: expected an object"));
  // The helpers below report script mistakes by throwing; the catch turns them into the returned
  // error, and the half-built hosts are freed on the way.
  try {
    auto devices = std::make_shared<FakeAudioHost>();
    if (const json::Value* list = script->find("devices"); list && list->is_array()) {
      for (const auto& item : list->as_array()) devices->devices_list.push_back(device_from(item));
    }
    devices->devices_error = text_at(*script, "devices_error");
    // The id is not checked against the list here; `present` does that on each query.
    if (auto id = number_at(*script, "default_input")) devices->default_input_id = static_cast<DeviceId>(*id);
    if (auto id = number_at(*script, "default_output"))
      devices->default_output_id = static_cast<DeviceId>(*id);
    auto system = std::make_shared<FakeSystemAudioHost>();
    system->script = system_from(script->find("system"));
    return AudioHosts{std::move(devices), std::move(system)};
  } catch (const ScriptError& error) {
    return std::unexpected(fmt::format("fake audio script: {}", error.why));
  }
}

std::expected<AudioHosts, std::string> fake_hosts_from_file(const std::filesystem::path& path) {
  auto text = base::read_whole_file(path);
  if (!text) return std::unexpected(fmt::format("fake audio script: {}", text.error().message()));
  return fake_hosts_from_script(*text);
}

}  // namespace kelvanto::audio
