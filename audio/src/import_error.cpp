/*
 * Gives each kind of import failure two fixed texts, a short identifier and a sentence for the
 * user; neither includes the detail string that decoding may attach.
 */
#include "kelvanto/audio/import.hpp"

namespace kelvanto::audio {

std::string_view ImportError::kind_name() const {
  switch (kind) {
    case Kind::unsupported:
      return "unsupported";
    case Kind::read_failure:
      return "read_failure";
    case Kind::corrupt:
      return "corrupt";
    case Kind::empty:
      return "empty";
    case Kind::too_large:
      return "too_large";
  }
  // Reached only when kind holds a value that no case names. Leaving out a default label lets the
  // compiler warn when a new enumerator has no case here.
  return "corrupt";
}

std::string_view ImportError::message() const {
  switch (kind) {
    case Kind::unsupported:
      return "This file type isn't supported. Choose a WAV, MP3, M4A, or FLAC recording.";
    case Kind::read_failure:
      return "The file couldn't be opened. Check that it still exists and you have permission to read it.";
    case Kind::corrupt:
      return "This recording appears to be damaged and couldn't be read.";
    case Kind::empty:
      return "This file doesn't contain any audio.";
    case Kind::too_large:
      return "This recording is too large to import.";
  }
  return "This recording appears to be damaged and couldn't be read.";
}

}  // namespace kelvanto::audio
