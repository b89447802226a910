// The proposal queue on disk: its lock, the two readers, the atomic rewrite and the append.

#include "kelvanto/mcp/proposal_queue.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "kelvanto/base/atomic_file.hpp"
#include "kelvanto/base/file_read.hpp"
#include "kelvanto/base/ulid.hpp"

namespace kelvanto::mcp {
namespace {

std::filesystem::path metadata_folder(const std::filesystem::path& vault_root) {
  return vault_root / ".kelvanto";
}

std::expected<void, ProposalQueueError> create_metadata_folder(const std::filesystem::path& vault_root) {
  std::error_code error;
  std::filesystem::create_directories(metadata_folder(vault_root), error);
  if (error) return std::unexpected(ProposalQueueError::from_io(base::IoError{error}));
  return {};
}

// The whole file, or nothing when it does not exist.
std::expected<std::optional<std::string>, ProposalQueueError> read_queue_bytes(
    const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    return std::unexpected(ProposalQueueError::from_errno(errno));
  }
  auto bytes = base::read_to_end(fd);
  ::close(fd);
  if (!bytes) return std::unexpected(ProposalQueueError::from_io(bytes.error()));
  return std::move(*bytes);
}

std::string temporary_prefix() {
  return "." + std::string(kProposalQueueFileName) + ".";
}

// Rewrites all hold the queue's lock, so with the lock held a temporary file of a rewrite is one
// whose writer died before its rename; it would otherwise stay for good.
void remove_stale_temporaries(const std::filesystem::path& vault_root) {
  const std::string prefix = temporary_prefix();
  constexpr std::string_view kSuffix = ".tmp";
  std::error_code error;
  for (std::filesystem::directory_iterator it(metadata_folder(vault_root), error), end; !error && it != end;
       it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(prefix) || !name.ends_with(kSuffix)) continue;
    const std::string_view ulid =
        std::string_view(name).substr(prefix.size(), name.size() - prefix.size() - kSuffix.size());
    std::error_code ignored;
    if (!base::is_canonical_ulid(ulid) || !it->is_regular_file(ignored) || it->is_symlink(ignored)) continue;
    std::filesystem::remove(it->path(), ignored);
  }
}

// The rendered queue around its entries: what precedes the first and what follows the last.
constexpr std::string_view kQueueHead = "{\n  \"schema_version\": 2,\n  \"proposals\": [\n";
constexpr std::string_view kQueueTail = "\n  ]\n}\n";
constexpr std::string_view kEntrySeparator = ",\n";

// What identifies one state of the queue file: a file a write left as a queue stays one while
// its stamp is unchanged.
struct QueueStamp {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;
  friend bool operator==(const QueueStamp&, const QueueStamp&) = default;
};

QueueStamp stamp_of(const struct stat& info) {
  return {info.st_dev, info.st_ino, info.st_size,
          static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec,
          static_cast<std::int64_t>(info.st_ctim.tv_sec) * 1'000'000'000 + info.st_ctim.tv_nsec};
}

// One entry as the whole queue's rendering writes it, indentation included.
std::optional<std::string> rendered_entry(const AgentProposal& proposal) {
  const std::string alone = render_proposal_queue({proposal});
  if (!alone.starts_with(kQueueHead) || !alone.ends_with(kQueueTail)) return std::nullopt;
  return alone.substr(kQueueHead.size(), alone.size() - kQueueHead.size() - kQueueTail.size());
}

struct ClosingFd {
  int fd;
  ~ClosingFd() { ::close(fd); }
};

ssize_t pwrite_all(int fd, std::string_view bytes, off_t offset) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t put =
        ::pwrite(fd, bytes.data() + done, bytes.size() - done, offset + static_cast<off_t>(done));
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return -1;
    done += static_cast<std::size_t>(put);
  }
  return static_cast<ssize_t>(done);
}

// What the lock file holds: the last write of the queue file under the lock, and the file as
// that write left it (all zero but its identity until an append in place is done). A file that
// is still as a write left it needs no reading, whichever process wrote it. For an append in
// place the record also keeps the offset it wrote from, and is written before the append:
// everything before that offset is as it was, so a queue file the append left torn is the text
// before the offset, closed.
struct WriteRecord {
  bool append = false;  // an append in place from `offset`, else a whole rewrite
  off_t offset = 0;
  QueueStamp file;
};

std::string write_record_text(const WriteRecord& record) {
  const QueueStamp& f = record.file;
  std::string text = record.append ? "append" : "whole";
  for (const std::string& field :
       {std::to_string(record.offset), std::to_string(static_cast<unsigned long long>(f.device)),
        std::to_string(static_cast<unsigned long long>(f.inode)),
        std::to_string(static_cast<long long>(f.size)), std::to_string(f.modified_ns),
        std::to_string(f.changed_ns)})
    text += " " + field;
  return text + "\n";
}

std::optional<WriteRecord> read_write_record(int lock_fd) {
  char text[160];
  const ssize_t got = ::pread(lock_fd, text, sizeof text - 1, 0);
  if (got <= 0) return std::nullopt;
  text[got] = '\0';
  char kind[8] = {};
  long long offset = 0, size = 0, modified = 0, changed = 0;
  unsigned long long device = 0, inode = 0;
  if (std::sscanf(text, "%7s %lld %llu %llu %lld %lld %lld\n", kind, &offset, &device, &inode, &size,
                  &modified, &changed) != 7 ||
      offset < 0)
    return std::nullopt;
  const std::string_view word(kind);
  if (word != "append" && word != "whole") return std::nullopt;
  return WriteRecord{word == "append", static_cast<off_t>(offset),
                     QueueStamp{static_cast<dev_t>(device), static_cast<ino_t>(inode),
                                static_cast<off_t>(size), modified, changed}};
}

bool write_record_to(int lock_fd, const WriteRecord& record) {
  const std::string text = write_record_text(record);
  return pwrite_all(lock_fd, text, 0) >= 0 && ::ftruncate(lock_fd, static_cast<off_t>(text.size())) == 0;
}

// The queue before an append in place that a crash left torn, when `info` is the file that
// append wrote to and its text before the append's offset is a queue.
std::optional<ProposalQueue> queue_before_torn_append(std::string_view text, const struct stat& info,
                                                      int lock_fd) {
  const auto record = read_write_record(lock_fd);
  if (!record || !record->append || record->file.device != info.st_dev || record->file.inode != info.st_ino ||
      record->offset > static_cast<off_t>(text.size()))
    return std::nullopt;
  std::string candidate(text.substr(0, static_cast<std::size_t>(record->offset)));
  candidate += kQueueTail;
  auto queue = parse_proposal_queue(candidate);
  if (!queue) return std::nullopt;
  return std::move(*queue);
}

int flock_retrying(int fd, int operation) {
  int rc;
  do {
    rc = ::flock(fd, operation);
  } while (rc != 0 && errno == EINTR);
  return rc == 0 ? 0 : errno;
}

}  // namespace

std::filesystem::path proposal_queue_path(const std::filesystem::path& vault_root) {
  return metadata_folder(vault_root) / kProposalQueueFileName;
}

std::filesystem::path proposal_lock_path(const std::filesystem::path& vault_root) {
  return metadata_folder(vault_root) / kProposalLockFileName;
}

ProposalQueueLock::~ProposalQueueLock() {
  if (fd_ >= 0) ::close(fd_);
}

int ProposalQueueLock::release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

std::expected<ProposalQueueLock, ProposalQueueError> lock_proposal_queue(
    const std::filesystem::path& vault_root) {
  if (auto created = create_metadata_folder(vault_root); !created) return std::unexpected(created.error());
  const int fd = ::open(proposal_lock_path(vault_root).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(ProposalQueueError::from_errno(errno));
  ProposalQueueLock lock(fd);
  if (const int err = flock_retrying(fd, LOCK_EX); err != 0)
    return std::unexpected(ProposalQueueError::from_errno(err));
  return lock;
}

std::expected<void, ProposalQueueError> unlock_proposal_queue(ProposalQueueLock lock) {
  const int fd = lock.release();
  int err = flock_retrying(fd, LOCK_UN);
  if (err != 0) flock_retrying(fd, LOCK_UN);
  ::close(fd);
  if (err != 0) return std::unexpected(ProposalQueueError::from_errno(err));
  return {};
}

std::expected<ProposalQueue, ProposalQueueError> read_proposal_queue(
    const std::filesystem::path& vault_root) {
  auto bytes = read_queue_bytes(proposal_queue_path(vault_root));
  if (!bytes) return std::unexpected(bytes.error());
  if (!*bytes) return ProposalQueue{};
  return parse_proposal_queue(**bytes);
}

ProposalQueue read_proposal_queue_lenient(const std::filesystem::path& vault_root) {
  auto bytes = read_queue_bytes(proposal_queue_path(vault_root));
  if (!bytes || !*bytes) return ProposalQueue{};
  auto queue = parse_proposal_queue(**bytes);
  return queue ? std::move(*queue) : ProposalQueue{};
}

std::expected<void, ProposalQueueError> write_proposal_queue(const std::filesystem::path& vault_root,
                                                             const std::vector<AgentProposal>& proposals) {
  if (auto created = create_metadata_folder(vault_root); !created) return std::unexpected(created.error());
  base::AtomicWriteOptions options;
  options.temp_name = temporary_prefix() + base::new_ulid_string() + ".tmp";
  options.sync_folder = true;
  const auto path = proposal_queue_path(vault_root);
  // The record of the last write names a file this one replaces.
  const int lock_fd = ::open(proposal_lock_path(vault_root).c_str(), O_RDWR | O_CLOEXEC);
  const ClosingFd closer{lock_fd};
  if (lock_fd >= 0) (void)::ftruncate(lock_fd, 0);
  auto written = base::write_file_atomically(path, render_proposal_queue(proposals), options);
  if (!written) return std::unexpected(ProposalQueueError::from_io(written.error()));
  if (struct stat info{}; lock_fd >= 0 && ::stat(path.c_str(), &info) == 0)
    (void)write_record_to(lock_fd, {false, 0, stamp_of(info)});
  return {};
}

namespace {

// Appends `proposal` to the queue file open as `fd` (`info` its status), whose text is known to
// be a rendered queue with at least one entry: the closing lines are written over by the entry
// and the closing lines again, then flushed. The file stays the text a whole rendering gives.
// False when the file does not end as a rendering does; a failed write puts it back as it was.
std::expected<bool, ProposalQueueError> append_in_place(int fd, const struct stat& info, int lock_fd,
                                                        const AgentProposal& proposal) {
  const off_t size = info.st_size;
  const auto entry = rendered_entry(proposal);
  if (!entry) return false;
  char tail[kQueueTail.size()];
  const off_t at = size - static_cast<off_t>(kQueueTail.size());
  if (at < static_cast<off_t>(kQueueHead.size()) ||
      ::pread(fd, tail, sizeof tail, at) != static_cast<ssize_t>(sizeof tail) ||
      std::string_view(tail, sizeof tail) != kQueueTail)
    return false;
  std::string added;
  added.reserve(kEntrySeparator.size() + entry->size() + kQueueTail.size());
  added += kEntrySeparator;
  added += *entry;
  added += kQueueTail;
  if (!write_record_to(lock_fd, {true, at, QueueStamp{info.st_dev, info.st_ino, 0, 0, 0}}))
    return std::unexpected(ProposalQueueError::from_errno(errno));
  // The record reaches the disk before the append can tear the queue. This flush and the file's
  // stand for the file's and the folder's of a whole rewrite.
  if (const std::error_code synced = base::fsync_retrying(lock_fd))
    return std::unexpected(ProposalQueueError::from_io(base::IoError{synced}));
  if (pwrite_all(fd, added, at) < 0) {
    const int error = errno;
    // Back to the text before: the closing lines where they were, nothing after them.
    (void)pwrite_all(fd, kQueueTail, at);
    (void)::ftruncate(fd, size);
    return std::unexpected(ProposalQueueError::from_errno(error));
  }
  if (const std::error_code synced = base::fsync_retrying(fd))
    return std::unexpected(ProposalQueueError::from_io(base::IoError{synced}));
  // Not flushed: without it the next writer reads the file whole.
  if (struct stat after{}; ::fstat(fd, &after) == 0)
    (void)write_record_to(lock_fd, {true, at, stamp_of(after)});
  return true;
}

}  // namespace

std::expected<std::string, ProposalQueueError> append_proposal(const std::filesystem::path& vault_root,
                                                               ProposalTarget target, base::json::Value patch,
                                                               std::optional<std::string> client_name,
                                                               base::UtcInstant created_at) {
  auto lock = lock_proposal_queue(vault_root);
  if (!lock) return std::unexpected(lock.error());
  remove_stale_temporaries(vault_root);

  AgentProposal proposal;
  proposal.id = base::new_ulid_string();
  proposal.audit_commit = base::new_ulid_string();
  proposal.target = std::move(target);
  proposal.patch = std::move(patch);
  proposal.client_name = std::move(client_name);
  proposal.created_at = created_at;
  proposal.status = ProposalStatus::prepared;
  const std::string id = proposal.id;

  // A queue file as the last write under the lock left it is known to be whole: the proposal goes
  // on its end. Any other is read whole first, and one torn by a crash during such an append is
  // put back as it was before it.
  const auto path = proposal_queue_path(vault_root);
  std::optional<std::vector<AgentProposal>> rewrite;
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0 && errno != ENOENT) return std::unexpected(ProposalQueueError::from_errno(errno));
  if (fd < 0) {
    rewrite.emplace();
  } else {
    const ClosingFd closer{fd};
    struct stat info {};
    if (::fstat(fd, &info) != 0) return std::unexpected(ProposalQueueError::from_errno(errno));
    const auto record = read_write_record(lock->fd());
    if (!S_ISREG(info.st_mode) || !record || record->file != stamp_of(info)) {
      auto bytes = base::read_to_end(fd);
      if (!bytes) return std::unexpected(ProposalQueueError::from_io(bytes.error()));
      auto queue = parse_proposal_queue(*bytes);
      if (!queue) {
        auto before = queue_before_torn_append(*bytes, info, lock->fd());
        if (!before) return std::unexpected(queue.error());  // the lock goes with `lock`
        rewrite = std::move(before->proposals);
      } else if (queue->schema_version != kProposalQueueSchemaVersion || queue->proposals.empty() ||
                 render_proposal_queue(queue->proposals) != *bytes) {
        rewrite = std::move(queue->proposals);
      }
    }
    if (!rewrite) {
      auto appended = append_in_place(fd, info, lock->fd(), proposal);
      if (!appended) return std::unexpected(appended.error());
      if (!*appended) {
        auto queue = read_proposal_queue(vault_root);
        if (!queue) return std::unexpected(queue.error());
        rewrite = std::move(queue->proposals);
      }
    }
  }

  std::expected<void, ProposalQueueError> written;
  if (rewrite) {
    rewrite->push_back(std::move(proposal));
    written = write_proposal_queue(vault_root, *rewrite);
  }
  auto unlocked = unlock_proposal_queue(std::move(*lock));
  if (!written) return std::unexpected(written.error());
  if (!unlocked) return std::unexpected(unlocked.error());
  return id;
}

}  // namespace kelvanto::mcp
