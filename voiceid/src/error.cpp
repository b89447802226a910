/*
 * Formats an error as text by prefixing its detail with a label chosen by its kind.
 */
#include "kelvanto/voiceid/error.hpp"

namespace kelvanto::voiceid {

std::string VoiceIdError::message() const {
  switch (kind) {
    case Kind::Database:
      return "gallery db: " + detail;
    case Kind::Io:
      return "io: " + detail;
    case Kind::VoiceId:
      break;
  }
  return "voiceid: " + detail;
}

}  // namespace kelvanto::voiceid
