#pragma once

#include <cstdint>

#include "kelvanto/base/rfc3339.hpp"

namespace kelvanto::platform {

// Seconds east of UTC of the local time zone (TZ, else the system's) at the given instant.
std::int32_t local_utc_offset_seconds(std::int64_t unix_seconds);

// The local wall-clock reading of `instant`.
base::CivilDateTime to_local_civil(base::UtcInstant instant);

}  // namespace kelvanto::platform
