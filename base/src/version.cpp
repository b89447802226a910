/*
 * Returns a view of a string literal, valid for the whole run.
 */
#include "kelvanto/base/version.hpp"

namespace kelvanto::base {

std::string_view version() { return "0.1.0"; }

}  // namespace kelvanto::base
