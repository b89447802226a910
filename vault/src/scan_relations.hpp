#pragma once

#include <expected>
#include <filesystem>
#include <span>
#include <vector>

#include "kelvanto/vault/error.hpp"
#include "kelvanto/vault/relations.hpp"

namespace kelvanto::vault {

class Vault;

// The valid relations side files of `notes`, sorted by meeting id (bytes).
// Side files that cannot be read, do not parse, name another meeting or fail their checks are
// skipped with a warning. Runs without the index mutex (the checks take it themselves).
std::vector<RelationalExtraction> collect_relational_extractions(
    Vault& vault, std::span<const std::filesystem::path> notes);

}  // namespace kelvanto::vault
