// The whitelist of fields the assistant may write and the rules their values must pass.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <utility>

#include "kelvanto/base/unicode.hpp"
#include "kelvanto/retrieval/writeback.hpp"

namespace kelvanto::retrieval {
namespace {

std::unexpected<RetrievalError> invalid(std::string message) {
  return std::unexpected(RetrievalError{RetrievalError::Kind::invalid_value, std::move(message)});
}

bool is_control(char32_t c) {
  // Covers the ASCII controls, DEL and the range 0x80 to 0x9F, so tabs and line breaks count as
  // controls.
  return c < 0x20 || (c >= 0x7F && c <= 0x9F);
}

std::expected<void, RetrievalError> validate_email(std::string_view value) {
  const auto scalars = base::unicode::to_scalars(value);
  if (std::ranges::any_of(scalars, base::unicode::is_white_space))
    return invalid("email must not contain spaces");
  const std::size_t at = value.find('@');
  if (at == std::string_view::npos || value.find('@', at + 1) != std::string_view::npos) {
    return invalid("email must contain exactly one \"@\"");
  }
  if (at == 0) return invalid("email is missing the part before \"@\"");
  const std::string_view domain = value.substr(at + 1);
  const std::size_t dot = domain.find('.');
  if (dot == std::string_view::npos) return invalid("email domain must contain a dot (e.g. example.com)");
  // Looks at the first dot only: "a@.com" fails with dot 0 and "a@example." with dot 7 in a domain
  // of 8. The domain holds a dot by now, so size() - 1 cannot wrap.
  if (dot == 0 || dot == domain.size() - 1) return invalid("email domain is malformed");
  return {};
}

std::expected<void, RetrievalError> validate_phone(std::string_view value) {
  constexpr std::string_view kSigns = " +-().";
  if (!std::ranges::all_of(value,
                           [&](char c) { return (c >= '0' && c <= '9') || kSigns.find(c) != kSigns.npos; })) {
    return invalid("phone may only contain digits and + - ( ) . and spaces");
  }
  // Signs alone, such as "+-()", pass the first check, so a digit is required separately.
  if (std::ranges::none_of(value, [](char c) { return c >= '0' && c <= '9'; })) {
    return invalid("phone must contain at least one digit");
  }
  return {};
}

// The pointer aims into header and lives no longer than it does. A field added here also needs a
// branch in contact_field and an entry in WRITABLE_CONTACT_FIELDS.
std::optional<std::string>* field_slot(vault::ContactFrontmatter& header, std::string_view field) {
  if (field == "email") return &header.email;
  if (field == "company") return &header.company;
  if (field == "role") return &header.role;
  if (field == "phone") return &header.phone;
  return nullptr;
}

}  // namespace

std::expected<void, RetrievalError> check_contact_slug(std::string_view slug) {
  // Plain ASCII ranges keep the result independent of the locale; capitals, dots and slashes are
  // refused.
  const bool plain = std::ranges::all_of(
      slug, [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
  if (!plain) return std::unexpected(RetrievalError::invalid_slug(slug));
  return {};
}

// Checks the field name first, then the rules shared by all fields, then those of email or phone.
// The result is the trimmed copy, so that is the value to store, not the argument.
std::expected<std::string, RetrievalError> validate_contact_field(std::string_view field,
                                                                  std::string_view value) {
  if (std::ranges::find(WRITABLE_CONTACT_FIELDS, field) == WRITABLE_CONTACT_FIELDS.end()) {
    return std::unexpected(RetrievalError{RetrievalError::Kind::field_not_writable,
                                          fmt::format("field \"{}\" is not writable; allowed: {}", field,
                                                      fmt::join(WRITABLE_CONTACT_FIELDS, ", "))});
  }
  const std::string_view trimmed = base::unicode::trim(value);
  if (trimmed.empty()) return invalid("value must not be empty");
  const auto scalars = base::unicode::to_scalars(trimmed);
  // The limit counts Unicode scalars, so an accented letter encoded as one scalar counts once
  // although it takes several bytes.
  if (scalars.size() > kMaxContactValueChars) {
    return invalid(fmt::format("value too long (max {} characters)", kMaxContactValueChars));
  }
  if (std::ranges::any_of(scalars, is_control)) {
    return invalid("value must not contain control characters or newlines");
  }
  // Company and role have no rules beyond the shared ones above.
  if (field == "email") {
    if (auto checked = validate_email(trimmed); !checked) return std::unexpected(checked.error());
  } else if (field == "phone") {
    if (auto checked = validate_phone(trimmed); !checked) return std::unexpected(checked.error());
  }
  return std::string(trimmed);
}

// Stores the value without checking it, so validate_contact_field has to run first. Passing
// nullopt clears the field. The previous value is returned for the caller, but nullopt can mean
// either an unknown field or one that was unset.
std::optional<std::string> set_contact_field(vault::ContactFrontmatter& header, std::string_view field,
                                             std::optional<std::string> value) {
  auto* slot = field_slot(header, field);
  if (slot == nullptr) return std::nullopt;
  return std::exchange(*slot, std::move(value));
}

std::optional<std::string> contact_field(const vault::ContactFrontmatter& header, std::string_view field) {
  if (field == "email") return header.email;
  if (field == "company") return header.company;
  if (field == "role") return header.role;
  if (field == "phone") return header.phone;
  return std::nullopt;
}

}  // namespace kelvanto::retrieval
