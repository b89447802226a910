// The proposal queue on disk: its lock, the two readers, the atomic rewrite and the append.

#include "kelvanto/mcp/proposal_queue.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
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
  auto written =
      base::write_file_atomically(proposal_queue_path(vault_root), render_proposal_queue(proposals), options);
  if (!written) return std::unexpected(ProposalQueueError::from_io(written.error()));
  return {};
}

std::expected<std::string, ProposalQueueError> append_proposal(const std::filesystem::path& vault_root,
                                                               ProposalTarget target, base::json::Value patch,
                                                               std::optional<std::string> client_name,
                                                               base::UtcInstant created_at) {
  auto lock = lock_proposal_queue(vault_root);
  if (!lock) return std::unexpected(lock.error());
  remove_stale_temporaries(vault_root);
  auto queue = read_proposal_queue(vault_root);
  if (!queue) return std::unexpected(queue.error());  // the lock goes with `lock`

  AgentProposal proposal;
  proposal.id = base::new_ulid_string();
  proposal.audit_commit = base::new_ulid_string();
  proposal.target = std::move(target);
  proposal.patch = std::move(patch);
  proposal.client_name = std::move(client_name);
  proposal.created_at = created_at;
  proposal.status = ProposalStatus::prepared;
  const std::string id = proposal.id;
  queue->proposals.push_back(std::move(proposal));

  auto written = write_proposal_queue(vault_root, queue->proposals);
  auto unlocked = unlock_proposal_queue(std::move(*lock));
  if (!written) return std::unexpected(written.error());
  if (!unlocked) return std::unexpected(unlocked.error());
  return id;
}

}  // namespace kelvanto::mcp
