#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kelvanto::detect {

inline constexpr std::string_view kOwnBundleId = "ing.kelvanto.app";

// A Linux program name as the detector's tables name it ("zoom" is "us.zoom.xos"); a name the
// table does not know passes unchanged. Matched exactly.
std::string canonical_bundle_id(std::string_view name);

// A sound-server client's identity: its `application.id`, else its `application.process.binary`,
// each mapped by `canonical_bundle_id`. None when neither is present and non-empty.
std::optional<std::string> client_identity(std::optional<std::string_view> application_id,
                                           std::optional<std::string_view> process_binary);

// A process's identity from procfs: the base name of its executable's target, else its `comm`
// (with the line break the kernel adds removed), mapped by `canonical_bundle_id`.
std::optional<std::string> process_identity(std::optional<std::string_view> exe_target,
                                            std::optional<std::string_view> comm);

// Whether `id` may name a desktop file: [A-Za-z0-9._-] only, not empty, no leading dot.
bool is_safe_desktop_id(std::string_view id);

// Outside text for a log line without quotes: control characters, line breaks, backslashes and
// quotes escaped, so that no client can forge or break a line.
std::string log_text(std::string_view text);

// An optional text in log lines: None, or Some("…") with the text escaped.
std::string log_optional(const std::optional<std::string>& text);

}  // namespace kelvanto::detect
