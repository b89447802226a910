#pragma once

#include <httplib.h>

#include <string_view>

namespace kelvanto::shell {

// Answers an HTTP request for the recording an "asset://localhost/…" URI names, within the asset
// scope; the server cuts the answer to the request's byte range, so players can seek.
void answer_asset_request(std::string_view asset_uri, const httplib::Request& request,
                          httplib::Response& response);

}  // namespace kelvanto::shell
