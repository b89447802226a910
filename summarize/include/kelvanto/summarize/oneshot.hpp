#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "kelvanto/summarize/protocol.hpp"
#include "kelvanto/summarize/resident.hpp"

namespace kelvanto::summarize {

// Runs the companion once, without arguments, for one summary request: the request on its
// standard input (closed after it), the reply from its standard output. The whole run is bounded
// by summary_ipc_timeout(); at the bound the companion's group is killed and the call fails with
// "sidecar timed out after {}s". The callback is called from the stderr thread, never after the
// call has returned.
std::expected<SidecarResponse, std::string> run_sidecar_once(const std::filesystem::path& path,
                                                             const SummaryRequest& request,
                                                             const ProgressCallback& progress);

}  // namespace kelvanto::summarize
