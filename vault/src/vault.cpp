#include "kelvanto/vault/vault.hpp"

#include <system_error>
#include <utility>

#include "fts_repair.hpp"
#include "full_text_check.hpp"
#include "index_relocation.hpp"
#include "index_use.hpp"
#include "kelvanto/base/clock.hpp"
#include "kelvanto/base/io_error.hpp"
#include "kelvanto/vault/index_db_statement.hpp"
#include "kelvanto/vault/scan.hpp"
#include "kelvanto/vault/vault_layout.hpp"

namespace kelvanto::vault {
namespace {

std::expected<void, VaultError> create_folder(const std::filesystem::path& path) {
  std::error_code error;
  std::filesystem::create_directories(path, error);
  if (error) return std::unexpected(VaultError::io(base::IoError{error}));
  return {};
}

}  // namespace

Vault::Vault(std::filesystem::path root, VaultInfo info, std::unique_ptr<IndexUse> use, VaultIndex index,
             std::shared_ptr<NoteLockMap> locks)
    : root_(std::move(root)),
      info_(std::move(info)),
      index_use_(std::move(use)),
      index_(std::move(index)),
      note_locks_(std::move(locks)) {}

Vault::~Vault() {
  if (rescan_thread_.joinable()) {
    // The last holder may let go on the rescan's own thread, in what it runs after the scan.
    if (rescan_thread_.get_id() == std::this_thread::get_id()) {
      rescan_thread_.detach();
    } else {
      rescan_thread_.join();
    }
  }
  // The last handle to go reads a table no search has read whole yet, so the next open can trust
  // the index as it leaves it.
  const bool vouched = full_text_check_ && (full_text_check_->vouched() ||
                                            (index_use_->alone() && full_text_check_->healthy_now(*this)));
  search_index_.reset();
  index_.close();
  index_use_->close(vouched);
}

void Vault::wait_for_rescan() {
  if (!rescanning_.load(std::memory_order_acquire)) return;
  std::unique_lock lock(rescan_mutex_);
  if (std::this_thread::get_id() == rescanner_) return;
  rescan_done_.wait(lock, [&] { return !rescanning_.load(std::memory_order_acquire); });
}

LockedIndex Vault::lock_index() {
  wait_for_rescan();
  return LockedIndex(index_mutex_, index_);
}

VaultIndex* Vault::search_reader() {
  std::lock_guard lock(search_mutex_);
  if (!search_index_) {
    if (auto opened = VaultIndex::open_reader(index_.path())) search_index_.emplace(std::move(*opened));
  }
  // Never closed before the handle goes, so it is safe to use once the lock is taken again.
  return search_index_ ? &*search_index_ : nullptr;
}

LockedIndex Vault::lock_index_for_search() {
  if (full_text_check_) full_text_check_->ensure(*this);
  wait_for_rescan();
  if (VaultIndex* reader = search_reader()) return LockedIndex(search_mutex_, *reader);
  return lock_index();
}

std::optional<LockedIndex> Vault::lock_search_beside_rescan() {
  if (!rescanning_.load(std::memory_order_acquire) || !full_text_check_ || !full_text_check_->vouched())
    return std::nullopt;
  VaultIndex* reader = search_reader();
  if (!reader) return std::nullopt;
  return LockedIndex(search_mutex_, *reader);
}

bool Vault::begin_unsynced_writes() {
  if (!index_use_->begin_unsynced()) return false;
  if (execute(index_.db(), "PRAGMA synchronous = OFF")) return true;
  index_use_->end_unsynced();
  return false;
}

void Vault::end_unsynced_writes() {
  (void)execute(index_.db(), "PRAGMA synchronous = NORMAL");
  index_.flush_to_disk();
  index_use_->end_unsynced();
}

void Vault::rescan_in_background(std::function<void(std::expected<std::size_t, VaultError>)> then) {
  if (rescan_thread_.joinable()) rescan_thread_.join();
  std::lock_guard lock(rescan_mutex_);
  rescanning_.store(true, std::memory_order_release);
  rescan_thread_ = std::thread([this, then = std::move(then)] {
    {
      std::lock_guard started(rescan_mutex_);
      rescanner_ = std::this_thread::get_id();
    }
    auto scanned = scan_and_index(*this);
    {
      std::lock_guard finished(rescan_mutex_);
      rescanner_ = {};
      rescanning_.store(false, std::memory_order_release);
    }
    rescan_done_.notify_all();
    if (then) then(std::move(scanned));
  });
}

std::expected<std::shared_ptr<Vault>, VaultError> Vault::open(
    const std::filesystem::path& root, const std::optional<std::filesystem::path>& index_root) {
  if (auto created = create_folder(root); !created) return std::unexpected(std::move(created.error()));
  std::error_code error;
  if (!std::filesystem::is_directory(root, error)) return std::unexpected(VaultError::not_a_directory(root));
  for (const std::filesystem::path& folder : {kelvanto_dir(root), captures_dir(root), meetings_dir(root)}) {
    if (auto created = create_folder(folder); !created) return std::unexpected(std::move(created.error()));
  }

  auto info = load_or_create_vault_info(root, base::system_clock(), base::random_id_source());
  if (!info) return std::unexpected(std::move(info.error()));

  std::filesystem::path index_path = in_vault_index_path(root);
  if (index_root) {
    const std::filesystem::path index_dir = index_dir_for(*index_root, info->vault_id);
    if (auto created = create_folder(index_dir); !created) return std::unexpected(std::move(created.error()));
    index_path = index_dir / kIndexFileName;
    relocate_in_vault_index(root, index_path);
  }

  // Before the connection opens, so the files are seen as the last handle left them.
  auto use = std::make_unique<IndexUse>(index_path, index_root.has_value());
  // The back-fill's query reads every action-item row: it waits for the first scan, which may run
  // beside the first requests.
  auto index = VaultIndex::open(index_path, TopicBackFill::before_first_scan);
  if (!index) return std::unexpected(std::move(index.error()));

  // Handles on the same folder, however it is spelt, share their note locks.
  const std::filesystem::path canonical_root = std::filesystem::canonical(root, error);
  if (error) return std::unexpected(VaultError::io(base::IoError{error}));

  const bool known_clean = use->known_clean();
  std::shared_ptr<Vault> vault(new Vault(root, std::move(*info), std::move(use), std::move(*index),
                                         shared_note_lock_map(canonical_root)));
  // The probe reads a handful of pages and, when it finds something, checks and rebuilds at
  // once; damage deeper in the table is looked for before the first search, unless the index is
  // as a healthy close left it.
  const bool rebuilt = check_fts_integrity(*vault, known_clean);
  vault->full_text_check_ = std::make_unique<FullTextCheck>(rebuilt || known_clean);
  return vault;
}

}  // namespace kelvanto::vault
