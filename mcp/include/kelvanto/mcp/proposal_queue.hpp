#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kelvanto/base/io_error.hpp"
#include "kelvanto/base/json_value.hpp"
#include "kelvanto/base/rfc3339.hpp"

// The queue of changes agents have asked for, `.kelvanto/agent-proposals.json` in the vault.
// Several server processes may append to it at once; each append holds an exclusive flock on
// `.kelvanto/.agent-proposals.lock`. An append writes its entry over the file's closing lines
// and flushes it, so its cost is the entry's, not the queue's. The lock file records each write;
// a file that is not as the last write left it is read whole first, and any other shape than a
// whole rendering is replaced whole by a rename.
namespace kelvanto::mcp {

inline constexpr std::string_view kProposalQueueFileName = "agent-proposals.json";
inline constexpr std::string_view kProposalLockFileName = ".agent-proposals.lock";
inline constexpr std::uint32_t kProposalQueueSchemaVersion = 2;

std::filesystem::path proposal_queue_path(const std::filesystem::path& vault_root);
std::filesystem::path proposal_lock_path(const std::filesystem::path& vault_root);

// What went wrong with the queue: the operating system's error, or a file that is not a queue.
struct ProposalQueueError {
  enum class Kind { io, invalid_queue };
  Kind kind = Kind::io;
  base::IoError io;
  std::string cause;  // the parser's account of the fault, with its line and column

  static ProposalQueueError from_io(base::IoError error) { return {Kind::io, error, {}}; }
  static ProposalQueueError from_errno(int err) { return from_io(base::IoError::from_errno(err)); }
  static ProposalQueueError invalid(std::string cause) { return {Kind::invalid_queue, {}, std::move(cause)}; }

  // The operating system's text ("… (os error 2)"), or "invalid proposal queue: <cause>".
  std::string message() const;
};

enum class ProposalStatus { prepared, pending, applied, rejected };
std::string_view proposal_status_word(ProposalStatus status);

struct ActionItemUpdate {
  std::string meeting_id;      // bare, without "kelvanto:meeting/"
  std::string action_item_id;  // exactly as the agent gave it
  friend bool operator==(const ActionItemUpdate&, const ActionItemUpdate&) = default;
};
struct PersonUpdate {
  std::string slug;  // bare, without "kelvanto:person/"
  friend bool operator==(const PersonUpdate&, const PersonUpdate&) = default;
};
struct MeetingMetadataUpdate {
  std::string meeting_id;
  friend bool operator==(const MeetingMetadataUpdate&, const MeetingMetadataUpdate&) = default;
};
using ProposalTarget = std::variant<ActionItemUpdate, PersonUpdate, MeetingMetadataUpdate>;

struct AgentProposal {
  std::string id;
  ProposalTarget target;
  base::json::Value patch;  // any JSON value; object members kept sorted, the last of a repeated key
  std::optional<std::string> client_name;
  base::UtcInstant created_at;
  ProposalStatus status = ProposalStatus::prepared;
  std::optional<std::string> audit_commit;
};

struct ProposalQueue {
  std::uint32_t schema_version = kProposalQueueSchemaVersion;  // as read; always written as 2
  std::vector<AgentProposal> proposals;                        // oldest first
};

// An exclusive flock on the lock file, held until `unlock_proposal_queue` or destruction.
class ProposalQueueLock {
 public:
  explicit ProposalQueueLock(int fd) : fd_(fd) {}
  ProposalQueueLock(ProposalQueueLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  ProposalQueueLock& operator=(ProposalQueueLock&&) = delete;
  ProposalQueueLock(const ProposalQueueLock&) = delete;
  ProposalQueueLock& operator=(const ProposalQueueLock&) = delete;
  ~ProposalQueueLock();

  int fd() const { return fd_; }
  // Hands the descriptor over; the lock then no longer closes it.
  int release();

 private:
  int fd_;
};

// Creates `.kelvanto` and the lock file when missing and waits, without a time-out, for the lock.
std::expected<ProposalQueueLock, ProposalQueueError> lock_proposal_queue(
    const std::filesystem::path& vault_root);
// Releases the lock (tried twice, the first error kept) and always closes the descriptor.
std::expected<void, ProposalQueueError> unlock_proposal_queue(ProposalQueueLock lock);

// The queue as a file's text; no file is touched.
std::expected<ProposalQueue, ProposalQueueError> parse_proposal_queue(std::string_view text);
// The pretty file text with schema_version 2 and a final newline.
std::string render_proposal_queue(const std::vector<AgentProposal>& proposals);

// Strict, for use under the lock: no file is an empty queue, a file that is not a queue an
// `invalid_queue` error.
std::expected<ProposalQueue, ProposalQueueError> read_proposal_queue(const std::filesystem::path& vault_root);
// Takes no lock and never fails: anything unreadable is an empty queue.
ProposalQueue read_proposal_queue_lenient(const std::filesystem::path& vault_root);
// Replaces the file through ".agent-proposals.json.<ULID>.tmp", flushing the file and the folder.
// For use under the lock.
std::expected<void, ProposalQueueError> write_proposal_queue(const std::filesystem::path& vault_root,
                                                             const std::vector<AgentProposal>& proposals);

// Adds one "prepared" entry with a new id and audit_commit under the lock; gives the new id. The
// file's text afterwards is what `render_proposal_queue` gives for the whole queue. A queue that a
// crash left torn during an append is first put back as it was before that append.
std::expected<std::string, ProposalQueueError> append_proposal(const std::filesystem::path& vault_root,
                                                               ProposalTarget target, base::json::Value patch,
                                                               std::optional<std::string> client_name,
                                                               base::UtcInstant created_at);

}  // namespace kelvanto::mcp
