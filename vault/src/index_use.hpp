#pragma once

#include <filesystem>
#include <optional>

namespace kelvanto::vault {

// Who else has an index open, and whether its file is still as the last handle to close it left
// it. Every handle holds a shared lock on "<index>.users" while it lives; the last one to close a
// healthy index writes the file's identity, size and time to "<index>.clean". A handle that opens
// the index alone and finds the file as recorded there (and no write-ahead log left behind) knows
// nothing has touched it since: no crash, no copy, no other program. Only otherwise is the whole
// full-text table worth reading. A handle that opens it alone and finds the marker of unflushed
// writes left behind removes the index: it may be torn, and the next scan builds it again.
class IndexUse {
 public:
  // Takes the shared lock. With `tracked` false (an index kept inside the vault, whose folder
  // gets no files of ours), nothing is locked or recorded and the index never counts as known.
  IndexUse(const std::filesystem::path& index, bool tracked);
  IndexUse(const IndexUse&) = delete;
  IndexUse& operator=(const IndexUse&) = delete;
  ~IndexUse();

  // True when another handle had the index open (it checked the index when it opened it alone),
  // or this one opened it alone and found it as the last clean close left it, or not there yet.
  bool known_clean() const { return known_clean_; }

  // A marker beside the index, on disk before this returns, for writes not flushed as they are
  // committed; false when it could not be made or the index is not tracked.
  bool begin_unsynced();
  // Removes the marker, once the caller has flushed the index and its log to disk.
  void end_unsynced();

  // Whether no other handle has the index open now; the lock stays exclusive when none has.
  bool alone();

  // After the connection closed: when no other handle is left, and this one vouches for the
  // index, records it as clean. Releases the lock either way.
  void close(bool healthy);

 private:
  std::filesystem::path index_;
  int fd_ = -1;
  bool known_clean_ = false;
};

}  // namespace kelvanto::vault
