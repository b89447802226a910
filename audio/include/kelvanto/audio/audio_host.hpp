#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvanto::audio {

// The layer between the microphone code and the sound system: PulseAudio in the program, a
// scripted fake in tests.

using DeviceId = std::uint32_t;  // 0 is a valid id

enum class SampleFormat { I8, I16, I32, I64, U8, U16, U32, U64, F32, F64 };
std::string_view sample_format_name(SampleFormat format);  // "I16", "F32", …

struct DeviceFormat {
  std::uint32_t rate = 0;
  std::uint16_t channels = 0;
  SampleFormat format = SampleFormat::F32;

  friend bool operator==(const DeviceFormat&, const DeviceFormat&) = default;
};

struct HostError {
  enum class Kind { DeviceGone, StreamConfigUnsupported, InvalidArgument, IdOverflow, Backend };
  Kind kind = Kind::Backend;
  std::string text;  // Backend only

  static HostError gone() { return {Kind::DeviceGone, {}}; }
  static HostError backend(std::string text) { return {Kind::Backend, std::move(text)}; }
  // The fixed text of the kind, e.g. "The requested device is no longer available. …".
  std::string message() const;
};

// A four-character transport code, first character in the most significant byte.
using Transport = std::uint32_t;
constexpr Transport fourcc(std::string_view code) {
  return (Transport(std::uint8_t(code[0])) << 24) | (Transport(std::uint8_t(code[1])) << 16) |
         (Transport(std::uint8_t(code[2])) << 8) | Transport(std::uint8_t(code[3]));
}

// Runs on the backend's I/O thread with `samples` interleaved samples in the stream's format;
// it must not allocate, lock or log.
using InputDataCallback = std::move_only_function<void(const void* data, std::size_t samples)>;
// Runs on a backend thread when a running stream fails, e.g. its device was removed.
using InputErrorCallback = std::move_only_function<void(const HostError& error)>;

// An open input stream; destroying it closes it, after which no callback runs any more.
class InputStream {
 public:
  virtual ~InputStream() = default;
  virtual std::expected<void, HostError> play() = 0;
};

class AudioHost {
 public:
  virtual ~AudioHost() = default;

  virtual std::expected<std::vector<DeviceId>, HostError> devices() = 0;
  virtual std::optional<std::string> device_name(DeviceId id) = 0;
  // False on any failure to tell.
  virtual bool has_input(DeviceId id) = 0;
  virtual std::optional<DeviceId> default_input() = 0;
  virtual std::optional<DeviceId> default_output() = 0;
  virtual std::optional<std::string> output_name(DeviceId id) = 0;
  virtual std::optional<Transport> transport(DeviceId id) = 0;
  virtual std::expected<DeviceFormat, HostError> input_format(DeviceId id) = 0;
  virtual std::expected<void, HostError> buffer_size_range(DeviceId id) = 0;
  // `watch_alive`: report the device's removal through `on_error` and end the stream rather than
  // letting the server move it to another device.
  virtual std::expected<std::unique_ptr<InputStream>, HostError> open_input(DeviceId id, DeviceFormat format,
                                                                            InputDataCallback on_data,
                                                                            InputErrorCallback on_error,
                                                                            bool watch_alive) = 0;
};

}  // namespace kelvanto::audio
