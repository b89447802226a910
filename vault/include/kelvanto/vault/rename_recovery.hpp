#pragma once

#include <cstddef>

namespace kelvanto::vault {

class Vault;

// Completes the renames a crash interrupted after a side folder had moved (their journals under
// .kelvanto/renames): the note is pointed into the moved folder. Run at start-up before the scan;
// returns how many notes it rewrote.
std::size_t finish_interrupted_renames(Vault& vault);

}  // namespace kelvanto::vault
