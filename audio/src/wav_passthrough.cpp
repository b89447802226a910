// A WAV file that already has the form of a recording file is copied, not re-encoded.
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <system_error>

#include "kelvanto/audio/import.hpp"
#include "kelvanto/base/file_read.hpp"
#include "wav_header.hpp"

namespace kelvanto::audio {
namespace {

namespace fs = std::filesystem;
using Kind = ImportError::Kind;

ImportError corrupt(std::string detail) {
  return {Kind::corrupt, std::move(detail)};
}

}  // namespace

// An empty optional means the file is readable WAV but not 16-bit PCM, so nothing was copied; an
// error means it was rejected or the copy failed.
std::expected<std::optional<ImportOutcome>, ImportError> try_wav_passthrough(const fs::path& source,
                                                                             const fs::path& destination) {
  const auto opened = base::open_regular_file(source);
  if (!opened) return std::unexpected(corrupt(std::strerror(opened.error().code.value())));
  wav::File file(::fdopen(*opened, "rb"));
  if (!file) {
    // close may change errno, so it is saved first; the descriptor is still ours because fdopen
    // takes it over only on success.
    const int err = errno;
    ::close(*opened);
    return std::unexpected(corrupt(std::strerror(err)));
  }
  std::setvbuf(file.get(), nullptr, _IOFBF, 8192);
  auto header = wav::read_header(file.get());
  file.reset();
  if (!header) return std::unexpected(header.error());
  if (header->format != wav::kFormatPcm || header->bits != 16) return std::optional<ImportOutcome>();

  const std::uint64_t samples = header->data_bytes / 2;
  // read_header has ensured non-zero channels and whole frames, so this is true only for an empty
  // data chunk.
  if (samples < header->channels) return std::unexpected(ImportError{Kind::empty, {}});
  const std::uint64_t frames = samples / header->channels;
  // A header may give a rate of zero, which must not become a divisor.
  const std::uint64_t rate = std::max<std::uint64_t>(header->sample_rate, 1);
  if (frames / rate > kMaxImportSeconds) return std::unexpected(ImportError{Kind::too_large, {}});

  std::error_code error;
  fs::copy_file(source, destination, fs::copy_options::overwrite_existing, error);
  if (error) return std::unexpected(ImportError{Kind::read_failure, error.message()});
  // Milliseconds are rounded down: 48000 frames at 44100 Hz give 1088.
  return ImportOutcome{frames * 1000 / rate, header->sample_rate, header->channels, true};
}

}  // namespace kelvanto::audio
