/*
 * Formats an error as text, adding the number for operating-system codes, as in "No such file or
 * directory (os error 2)".
 */
#include "kelvanto/base/io_error.hpp"

#include <fmt/format.h>

namespace kelvanto::base {

std::string IoError::message() const {
  if (code.category() == std::system_category() || code.category() == std::generic_category()) {
    return fmt::format("{} (os error {})", code.message(), code.value());
  }
  return code.message();
}

}  // namespace kelvanto::base
