#pragma once

#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "kelvanto/vault/error.hpp"
#include "kelvanto/vault/index_entry.hpp"

namespace kelvanto::vault {

class Vault;

// A digest of what the relational tables were built from: the stamps of each note with a relations
// side file (`note_stamps`, by vault-relative path), of the side file and of the transcript the
// note's row names, and the tables' row counts. Equal digests mean a rebuild would change nothing.
// Takes the index mutex itself.
std::expected<std::string, VaultError> relations_stamp(
    Vault& vault, std::span<const std::filesystem::path> notes,
    const std::unordered_map<std::string, FileStamp>& note_stamps);

// The digest kept beside the index by the last rebuild; empty when there is none.
std::string read_relations_stamp(const Vault& vault);
// Best effort: a digest that cannot be kept only costs the next scan a rebuild.
void write_relations_stamp(const Vault& vault, std::string_view stamp);

}  // namespace kelvanto::vault
