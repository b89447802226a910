#!/usr/bin/env bash
# Installs everything the build and the tests need on Debian 12. Idempotent; silent when nothing is missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git ccache
  libsqlite3-dev sqlite3 libyaml-dev libicu-dev libssl-dev
  nlohmann-json3-dev libspdlog-dev libfmt-dev libcpp-httplib-dev
  libcurl4-openssl-dev openssl
  libgtest-dev libgmock-dev libbenchmark-dev
)
if [[ "${KELVANTO_DESKTOP:-ON}" != "OFF" ]]; then
  packages+=(libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev xvfb xauth nodejs)
  # Window tests: a session bus, audio decoding in the web view, test recordings, the browser for page tests.
  packages+=(dbus gstreamer1.0-plugins-base gstreamer1.0-plugins-good flac sox chromium)
  # The window icon is rendered from the application's SVG mark at build time.
  packages+=(librsvg2-bin libx11-dev)
fi
# The packaged front end is Brotli-compressed; the tray icons are drawn and encoded as PNG.
packages+=(libbrotli-dev libpng-dev)
# The audio engine's FLAC encoder and rate converter; flac, sox and espeak-ng check and make test recordings.
packages+=(libflac-dev libsoxr-dev flac sox espeak-ng)
# Microphone and system audio on PulseAudio; a private daemon and its tools for the end-to-end tests.
packages+=(libpulse-dev pulseaudio pulseaudio-utils espeak-ng)
# Meeting detection: AT-SPI2 menus and titles, X11 window titles; the tests' stand-in windows.
packages+=(libatspi2.0-dev at-spi2-core x11-utils python3-gi gir1.2-gtk-3.0 libxcb1-dev)
# Diarization: tiny test models and the clustering comparison (Debian's python3), model archives and downloads;
# the inference runtime comes from npm, so npm is needed without the desktop too.
packages+=(python3-onnx python3-scipy libarchive-dev libcurl4-openssl-dev nodejs)
# Transcription: FLAC decoding, the resampler's transforms, model downloads; speech and the reference
# decoder for its tests and benchmarks.
packages+=(libavformat-dev libavcodec-dev libswresample-dev libfftw3-dev libcurl4-openssl-dev espeak-ng ffmpeg flac)
# The sanitizer tree (ASan+UBSan tests, libFuzzer targets): clang 16 is the first Debian clang that compiles
# std::expected; llvm-16's symbolizer names the lines in the sanitizers' reports.
packages+=(clang-16 libclang-rt-16-dev llvm-16)
# Voice identification: the benchmark compares its matcher with a brute-force numpy baseline, whose
# BLAS threadpoolctl names and holds to one thread.
packages+=(python3-numpy python3-threadpoolctl)
# The speech companion reads audio lengths with libsndfile.
packages+=(libsndfile1-dev)
# Signed updates: minisign checks, the release archive, the bundle's property list; minisign signs test releases.
packages+=(libsodium-dev libarchive-dev libxml2-dev minisign)
# The system calendar store: evolution-data-server's client library, and its services for the tests.
packages+=(libecal2.0-dev libical-dev evolution-data-server dbus)
# Agent connections: the Codex configuration is validated as TOML; xdg-open opens install links.
packages+=(libtomlplusplus-dev xdg-utils)
# Model downloads: the benchmark compares the download procedure with curl; the tests pack a bzip2 archive.
packages+=(curl bzip2)
# Remote calendars: the keychain on the Secret Service; the tests' keyring, CalDAV server and their bus.
packages+=(libsecret-1-dev gnome-keyring libsecret-tools python3-radicale dbus)
# Search: the benchmark compares the agent server's search with ripgrep over the same vault.
packages+=(ripgrep)
# Note headers: the tests read what the program writes with PyYAML, as other tools read a vault.
packages+=(python3-yaml)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

sudo=""
[[ $(id -u) -eq 0 ]] || sudo=sudo
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq >/dev/null
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
# Debian's own nodejs comes without npm; a NodeSource nodejs carries it.
if [[ "${KELVANTO_DESKTOP:-ON}" != "OFF" ]] && ! command -v npm >/dev/null; then
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends npm >/dev/null
fi

if ! command -v npm >/dev/null; then
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends npm >/dev/null
fi

"$(dirname "$0")/fetch-npm.sh"
