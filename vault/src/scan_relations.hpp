#pragma once

#include <expected>
#include <filesystem>
#include <vector>

#include "kelvanto/vault/error.hpp"
#include "kelvanto/vault/relations.hpp"

namespace kelvanto::vault {

class Vault;

// The valid relations side files of the notes under `meetings`, sorted by meeting id (bytes).
// Side files that cannot be read, do not parse, name another meeting or fail their checks are
// skipped with a warning. Runs without the index mutex (the checks take it themselves).
std::expected<std::vector<RelationalExtraction>, VaultError> collect_relational_extractions(
    Vault& vault, const std::filesystem::path& meetings);

}  // namespace kelvanto::vault
