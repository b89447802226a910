#pragma once

// The WebDAV multistatus replies of a CalDAV server, read into flat records that carry what
// discovery, the calendar listing and the event query need. Values stay as sent.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvanto/calendar_remote/remote_error.hpp"

namespace kelvanto::calendar_remote {

struct MultistatusResponse {
  std::vector<std::string> resource_types;  // local names, lower-cased, in document order
  std::optional<std::string> href;          // the first one directly in the response
  std::optional<std::string> display_name;
  std::optional<std::string> principal_href;  // inside current-user-principal
  std::optional<std::string> home_set_href;   // inside calendar-home-set
  std::optional<std::string> calendar_data;

  friend bool operator==(const MultistatusResponse&, const MultistatusResponse&) = default;
};

// One record per `response` element, in document order; elements are matched by their local name
// in any letter case. No entity is substituted, no DTD or network resource is loaded, and the XML
// reader's depth limit holds; a reference to an entity other than the five predefined ones
// gives no text. Malformed XML is
// UnexpectedResponse("malformed CalDAV XML: …"). An empty body gives no records.
std::expected<std::vector<MultistatusResponse>, CalendarRemoteError> parse_multistatus(std::string_view body);

}  // namespace kelvanto::calendar_remote
