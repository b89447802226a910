/*
 * Turns the command line into a small record of choices that `run_app` later receives, and holds
 * the texts that describe those choices to the user. Parsing yields either a filled record or an
 * error string, so a caller must check the result before reading any option.
 */
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>

#include "kelvanto/app/bridge/bridge_address.hpp"

namespace kelvanto::app {

// The command line: `kelvanto [--headless] [--bridge 127.0.0.1:PORT]`, or `kelvanto --help`.
struct ProgramOptions {
  // Asked for by `-h` as well as `--help`; the text promises an exit after printing.
  bool help = false;
  // Independent of `bridge` in this record: it can be true while `bridge` is empty, so code
  // needing both must test both.
  bool headless = false;
  // Empty means no bridge, which differs from port 0, a request to have a port picked.
  std::optional<BridgeAddress> bridge;
};

// `kHelp` repeats this line literally, so a changed option must be edited in both.
inline constexpr std::string_view kUsage = "usage: kelvanto [--headless] [--bridge 127.0.0.1:PORT]";

// What `--help` prints: the options and the environment the program reads.
inline constexpr std::string_view kHelp = R"(usage: kelvanto [--headless] [--bridge 127.0.0.1:PORT]

Records meetings, transcribes them on this computer and keeps each one as a Markdown note in
the vault folder.

options:
  --headless              no window and no tray; use with --bridge
  --bridge 127.0.0.1:PORT serve the interface on a loopback port (0 picks one) and print its
                          address, with the session token, on standard output
  -h, --help              print this text and exit

environment:
  KELVANTO_VAULT          the vault folder, over the one chosen in the settings
                          (default: <data folder>/vault)
  XDG_DATA_HOME           the data folder is $XDG_DATA_HOME/ing.kelvanto.app
                          (default: ~/.local/share/ing.kelvanto.app)
  KELVANTO_LOG            log filter, e.g. info,kelvanto=debug (the default)
  KELVANTO_RECORDING_FORMAT  wav records WAV files; anything else FLAC
  KELVANTO_WHISPER_MODEL  a whisper model file to transcribe with, over the downloaded ones
  KELVANTO_SUMMARIZE_MODEL  the language-model file the summarizer companion is given
  KELVANTO_DIARIZE_SEGMENTATION, KELVANTO_DIARIZE_EMBEDDING
                          the speaker models, over the downloaded ones
  PULSE_SERVER            the sound server to record from
  KELVANTO_TEST_*         test hooks (scripted devices, engines and events); never set them
                          for real use
)";

// `args` without the program name.
std::expected<ProgramOptions, std::string> parse_program_options(std::span<const char* const> args);

}  // namespace kelvanto::app
