#pragma once

#include <filesystem>

namespace kelvanto::vault {

// Moves an index left in <root>/.kelvanto by older versions (with its -wal and -shm) to
// `new_index_path`, or discards it when an index already exists there. An index that another
// connection still has open is left alone. Never fails; it logs what it did.
void relocate_in_vault_index(const std::filesystem::path& root, const std::filesystem::path& new_index_path);

// True when some connection (in this process or another) holds the database open, so that it must
// be neither moved nor deleted.
bool index_in_use(const std::filesystem::path& index_path);

}  // namespace kelvanto::vault
