#pragma once

#include <expected>
#include <span>

#include "kelvanto/vault/error.hpp"
#include "kelvanto/vault/relations.hpp"

// Rebuilding the index's relational tables from the side files of one scan.
namespace kelvanto::vault {

class VaultIndex;

// Validates every extraction, then replaces the three relational tables in one transaction:
// entities sorted by kind and label, one fact per record, relations between stored entities.
// Claims and stance relations enter only where the extraction's claims gate passed. The caller
// holds the vault's index mutex; on any failure the tables keep their previous rows.
std::expected<void, VaultError> replace_relational(VaultIndex& index,
                                                   std::span<const RelationalExtraction> extractions);

}  // namespace kelvanto::vault
