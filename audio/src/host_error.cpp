/*
 * Turns sample formats and host errors into text, with fixed wording for each case except backend
 * errors, which carry their own detail.
 */
#include <fmt/format.h>

#include "kelvanto/audio/audio_host.hpp"

namespace kelvanto::audio {

std::string_view sample_format_name(SampleFormat format) {
  switch (format) {
    case SampleFormat::I8:
      return "I8";
    case SampleFormat::I16:
      return "I16";
    case SampleFormat::I32:
      return "I32";
    case SampleFormat::I64:
      return "I64";
    case SampleFormat::U8:
      return "U8";
    case SampleFormat::U16:
      return "U16";
    case SampleFormat::U32:
      return "U32";
    case SampleFormat::U64:
      return "U64";
    case SampleFormat::F32:
      return "F32";
    case SampleFormat::F64:
      return "F64";
  }
  // Reached only when no case matches, such as an out-of-range value cast to the enum; the result
  // is then the same as for F32.
  return "F32";
}

std::string HostError::message() const {
  switch (kind) {
    case Kind::DeviceGone:
      return "The requested device is no longer available. For example, it has been unplugged.";
    case Kind::StreamConfigUnsupported:
      return "The requested stream configuration is not supported by the device.";
    case Kind::InvalidArgument:
      return "The requested device does not support this capability (invalid argument)";
    case Kind::IdOverflow:
      return "Adding a new stream ID would cause an overflow";
    // Leaves the switch for the shared return below, the one path that uses text: "busy" gives "A
    // backend-specific error has occurred: busy".
    case Kind::Backend:
      break;
  }
  return fmt::format("A backend-specific error has occurred: {}", text);
}

}  // namespace kelvanto::audio
