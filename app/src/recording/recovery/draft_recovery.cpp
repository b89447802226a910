/*
 * Turns recording drafts that were never finished into notes. It lists the draft notes in the
 * captures folder, finds each one's audio file, and repairs the header so that it states how much
 * audio is on disk. The draft is then finalised with a start time from its note or id and an end
 * time from the file's last write. That time has to be read before the repair, which modifies the
 * file. A draft that fails at some step is skipped, and the others still get their turn.
 */
#include "kelvanto/app/recording/draft_recovery.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstring>

#include "kelvanto/audio/flac_repair.hpp"
#include "kelvanto/base/log.hpp"
#include "kelvanto/base/ulid.hpp"
#include "kelvanto/vault/drafts.hpp"
#include "kelvanto/vault/finalize.hpp"
#include "kelvanto/vault/note.hpp"
#include "kelvanto/vault/note_files.hpp"

namespace kelvanto::app {
namespace {

constexpr std::string_view kTarget = "kelvanto_lib";
constexpr std::size_t kWavHeader = 44;

// WAV sizes are little-endian, so the low byte goes first whatever the host's order: 300 becomes
// 2C 01 00 00.
void put_u32(std::array<unsigned char, 4>& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<unsigned char>(value >> (8 * i));
}

// The size fields of a WAV file that was never finalised, set from the whole frames on disk.
// False when the file is not our 44-byte-header layout or holds no frame.
bool repair_wav_sizes(const std::filesystem::path& path) {
  // O_NOFOLLOW makes the open fail if the file name is a symbolic link, so the truncation below
  // cannot reach a file elsewhere.
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  std::array<char, kWavHeader> header{};
  struct stat info {};
  // A file shorter than the header fails the first test, so subtracting kWavHeader from its size
  // below cannot wrap.
  bool ok = ::pread(fd, header.data(), header.size(), 0) == static_cast<ssize_t>(header.size()) &&
            std::memcmp(header.data(), "RIFF", 4) == 0 && std::memcmp(header.data() + 8, "WAVE", 4) == 0 &&
            std::memcmp(header.data() + 36, "data", 4) == 0 && ::fstat(fd, &info) == 0;
  // The casts to unsigned char keep a byte of 0x80 or more from being sign-extended into the
  // result.
  const auto block_align = ok ? static_cast<std::uint16_t>(static_cast<unsigned char>(header[32]) |
                                                           (static_cast<unsigned char>(header[33]) << 8))
                              : std::uint16_t(0);
  // Rounds down to whole frames. A file of 1047 bytes with 2-byte frames has 1003 bytes after the
  // header, of which 1002 are kept.
  std::uint64_t data = ok && block_align > 0 ? (static_cast<std::uint64_t>(info.st_size) - kWavHeader) /
                                                   block_align * block_align
                                             : 0;
  // Keeps 36 + data within the 32-bit RIFF size field.
  data = std::min<std::uint64_t>(data, 0xFFFFFFFFu - 36 - block_align + 1);
  ok = ok && data > 0;
  if (ok) {
    std::array<unsigned char, 4> riff{}, chunk{};
    // The RIFF size leaves out its own first 8 bytes, so the 44-byte header adds 36: for 1002
    // bytes of data it is 1038.
    put_u32(riff, static_cast<std::uint32_t>(36 + data));
    put_u32(chunk, static_cast<std::uint32_t>(data));
    // The tail is cut before the sizes are written, so they match the file's real length. Success
    // is reported only once fsync has put it all on disk.
    ok = ::ftruncate(fd, static_cast<off_t>(kWavHeader + data)) == 0 &&
         ::pwrite(fd, riff.data(), 4, 4) == 4 && ::pwrite(fd, chunk.data(), 4, 40) == 4 && ::fsync(fd) == 0;
  }
  ::close(fd);
  return ok;
}

// True when the recording holds audio (its header now says how much).
bool repair_recording(const std::filesystem::path& audio) {
  // Any other extension is treated as FLAC; the caller passes only audio.flac or audio.wav.
  if (audio.extension() == ".wav") return repair_wav_sizes(audio);
  auto scan = audio::repair_flac_header(audio);
  if (!scan) {
    base::log::warn(kTarget, "recording draft audio {} cannot be repaired: {}", audio.string(),
                    scan.error().message());
    return false;
  }
  return scan->frames > 0;
}

base::UtcInstant modified_at(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return base::system_clock().now_utc();
  return base::UtcInstant::from_unix_millis(static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000 +
                                            info.st_mtim.tv_nsec / 1'000'000);
}

// The draft note's start, else the time in the draft id (a ULID minted at the start).
base::UtcInstant started_at_of(const vault::Vault& vault, const std::string& draft_id) {
  if (auto note = vault::read_note_file(vault::draft_path(vault.root(), draft_id)))
    return note->frontmatter.started_at;
  if (auto ulid = base::parse_ulid(draft_id))
    return base::UtcInstant::from_unix_millis(static_cast<std::int64_t>(ulid->unix_millis()));
  return base::system_clock().now_utc();
}

}  // namespace

// Returns how many drafts became notes. The scan does not ask whether a draft is still being
// recorded, so it has to run while no recording is active.
std::size_t recover_recording_drafts(vault::Vault& vault) {
  const auto captures = vault.root() / ".kelvanto" / "captures";
  std::error_code error;
  std::vector<std::string> drafts;
  // With the error code overload a missing captures folder gives an empty loop instead of an
  // exception, and the result is 0. The ids are gathered first, so the folder is not being listed
  // while drafts are finalised.
  for (const auto& entry : std::filesystem::directory_iterator(captures, error)) {
    const auto& path = entry.path();
    if (path.extension() != ".md" || !entry.is_regular_file(error)) continue;
    // Other Markdown files in the folder are left alone.
    if (base::is_canonical_ulid(path.stem().string())) drafts.push_back(path.stem().string());
  }
  std::size_t recovered = 0;
  for (const auto& draft_id : drafts) {
    const auto folder = vault::draft_recording_dir(vault.root(), draft_id);
    std::optional<std::filesystem::path> audio;
    for (const char* name : {"audio.flac", "audio.wav"}) {
      // The loop does not stop at the first match, so the WAV file is used when both exist.
      if (std::filesystem::is_regular_file(folder / name, error)) audio = folder / name;
    }
    if (!audio) continue;
    // The last write of the recording, before the repair touches the file.
    const auto last_written = modified_at(*audio);
    if (!repair_recording(*audio)) continue;
    vault::DraftFinalization request;
    request.draft_id = draft_id;
    request.app_version = "0.1.0";
    request.started_at = started_at_of(vault, draft_id);
    // The end may not come before the start. If the start had to fall back to the current time,
    // the older file time is raised to it and the length is zero.
    request.ended_at = std::max(request.started_at, last_written);
    if (auto note = vault::finalize_draft(vault, std::move(request)); !note) {
      base::log::warn(kTarget, "recording draft {} could not be recovered: {}", draft_id,
                      note.error().message());
      continue;
    }
    base::log::warn(kTarget, "recovered recording draft {} left by an earlier run", draft_id);
    ++recovered;
  }
  return recovered;
}

}  // namespace kelvanto::app
