#pragma once

#include <string_view>

#include "kelvanto/app/app_state.hpp"

namespace kelvanto::app::notes {

// Removes the gallery's per-meeting centroids of a deleted note. Without a gallery connection it
// does nothing; a failure is logged, never passed on.
void purge_note_centroids(const GallerySlot& gallery, std::string_view note_id);

}  // namespace kelvanto::app::notes
