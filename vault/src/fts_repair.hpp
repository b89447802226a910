#pragma once

namespace kelvanto::vault {

class Vault;

// Probes the full-text table and, when the probe fails, rebuilds it (by DROP and CREATE, or by
// removing it from the schema when even the DROP fails), marks every note changed and rescans.
// Never fails: a vault whose full-text table stays damaged still opens. Returns whether a
// rebuild was attempted.
bool check_fts_integrity(Vault& vault);

}  // namespace kelvanto::vault
