/*
 * Reduces the names that sound clients and processes carry to one identifier per application, and
 * prepares outside text for logs. Both identity functions try their better source first and fall
 * through to the second when the first is absent or empty; whatever they find goes through the
 * alias table.
 */
#include "kelvanto/detect/identity.hpp"

#include <array>
#include <utility>

#include "kelvanto/base/debug_quote.hpp"

namespace kelvanto::detect {
namespace {

// Several aliases may share an identifier: `chrome` and `chromium` both count as one application
// from here on.
constexpr std::array<std::pair<std::string_view, std::string_view>, 9> kAliases = {{
    {"zoom", "us.zoom.xos"},
    {"slack", "com.tinyspeck.slackmacgap"},
    {"teams", "com.microsoft.teams"},
    {"chrome", "com.google.Chrome"},
    {"chromium", "com.google.Chrome"},
    {"firefox", "org.mozilla.firefox"},
    {"brave", "com.brave.Browser"},
    {"msedge", "com.microsoft.edgemac"},
    {"kelvanto", "ing.kelvanto.app"},
}};

// Treats an empty name like an absent one, which is what lets callers move on to their next
// source.
std::optional<std::string> mapped(std::optional<std::string_view> name) {
  if (!name || name->empty()) return std::nullopt;
  return canonical_bundle_id(*name);
}

}  // namespace

std::string canonical_bundle_id(std::string_view name) {
  for (const auto& [alias, id] : kAliases) {
    if (alias == name) return std::string(id);
  }
  return std::string(name);
}

std::optional<std::string> client_identity(std::optional<std::string_view> application_id,
                                           std::optional<std::string_view> process_binary) {
  if (auto id = mapped(application_id)) return id;
  return mapped(process_binary);
}

std::optional<std::string> process_identity(std::optional<std::string_view> exe_target,
                                            std::optional<std::string_view> comm) {
  if (exe_target) {
    auto target = *exe_target;
    // The kernel marks an executable replaced on disk.
    constexpr std::string_view kDeleted = " (deleted)";
    // "/opt/zoom/zoom (deleted)" becomes "/opt/zoom/zoom", then "zoom", then "us.zoom.xos". With
    // the suffix left on, the base name would miss the table after an update of a running program.
    if (target.ends_with(kDeleted)) target.remove_suffix(kDeleted.size());
    const auto slash = target.rfind('/');
    // A target that ends in a slash has an empty base name and falls through to `comm`.
    if (auto id = mapped(slash == std::string_view::npos ? target : target.substr(slash + 1))) return id;
  }
  if (comm) {
    auto name = *comm;
    if (name.ends_with('\n')) name.remove_suffix(1);
    return mapped(name);
  }
  return std::nullopt;
}

bool is_safe_desktop_id(std::string_view id) {
  // With no leading dot and no slash allowed, the identifier stays a single plain file name and
  // cannot be "..".
  if (id.empty() || id.front() == '.') return false;
  for (const char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string log_text(std::string_view text) {
  auto quoted = base::debug_quoted(text);
  // `debug_quoted` puts a quote at each end; only those two characters are cut, the escapes inside
  // stay.
  return quoted.substr(1, quoted.size() - 2);
}

std::string log_optional(const std::optional<std::string>& text) {
  return text ? "Some(" + base::debug_quoted(*text) + ")" : std::string("None");
}

}  // namespace kelvanto::detect
