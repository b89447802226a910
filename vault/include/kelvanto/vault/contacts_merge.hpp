#pragma once

#include "kelvanto/base/rfc3339.hpp"
#include "kelvanto/vault/contacts.hpp"

namespace kelvanto::vault {

// `other` folded into `primary`: the primary's values win, gaps are filled from the other,
// new aliases (compared lower-cased) and keys are appended, the earlier `created_at` is kept,
// and the other's body is appended unless the primary's already holds it.
Contact merge_contact_fields(const Contact& primary, const Contact& other, base::UtcInstant now);

}  // namespace kelvanto::vault
