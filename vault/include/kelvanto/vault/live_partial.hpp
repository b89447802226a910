#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "kelvanto/base/io_error.hpp"

// `live.partial`: the provisional live transcript a running recording appends to inside its
// capture folder. Finalisation deletes it; the authoritative transcript is transcript.json.
namespace kelvanto::vault {

inline constexpr std::string_view kLivePartialsFileName = "live.partial";

// The first line of every live partials file (85 bytes, without its line feed).
inline constexpr std::string_view live_partials_header =
    "# kelvanto: PROVISIONAL live partials \u2014 not the authoritative transcript (ADR-0035)";

// The provisional lines in file order, untrimmed: blank lines and the header line are skipped,
// a carriage return before a line feed is not part of its line. Views into `text`, which must
// outlive them.
std::vector<std::string_view> provisional_lines(std::string_view text);

// An open live partials file, appended to by one thread.
class LivePartialsWriter {
 public:
  // Opens the file for appending; a file it creates starts with the header line.
  static std::expected<LivePartialsWriter, base::IoError> open(const std::filesystem::path& path);

  LivePartialsWriter(LivePartialsWriter&& other) noexcept;
  LivePartialsWriter& operator=(LivePartialsWriter&& other) noexcept;
  LivePartialsWriter(const LivePartialsWriter&) = delete;
  LivePartialsWriter& operator=(const LivePartialsWriter&) = delete;
  ~LivePartialsWriter();

  int fd() const { return fd_; }

 private:
  explicit LivePartialsWriter(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Appends one provisional result as one line: line feeds inside the text become spaces, then a
// single line feed ends it.
std::expected<void, base::IoError> append_live_partial_line(LivePartialsWriter& writer,
                                                            std::string_view text);

}  // namespace kelvanto::vault
