#pragma once

#include <cstddef>

namespace kelvanto::vault {

class Vault;

// Completes the renames a crash interrupted (their journals under .kelvanto/renames), whichever
// step they stopped at: the side folder follows the note file, the note points into it and takes
// its new title. Then removes the temporary files a crash left in a write of a journal or a note.
// Run at start-up before the scan; returns how many renames it finished.
std::size_t finish_interrupted_renames(Vault& vault);

}  // namespace kelvanto::vault
