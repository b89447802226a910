#pragma once

#include <string_view>

namespace kelvanto::vault {

class Vault;

// Probes the full-text table and, when the probe fails, rebuilds it (by DROP and CREATE, or by
// removing it from the schema when even the DROP fails), marks every note changed and rescans.
// Never fails: a vault whose full-text table stays damaged still opens. Returns whether a
// rebuild was attempted.
// The row counts, which read a page per note, are compared only for an index not `known_clean`.
bool check_fts_integrity(Vault& vault, bool known_clean);

// The warning for a failed full check: damage (SQLite's corrupt or not-a-database codes) or
// another failure, with SQLite's message.
void report_fts_damage(int extended_code, std::string_view message);

// Drops and recreates the full-text table, marks every note changed and rescans; logs the outcome.
void rebuild_fts(Vault& vault);

}  // namespace kelvanto::vault
