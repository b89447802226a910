/*
 * Starts the server's logging from environment settings through base::log.
 */
#include "kelvanto/mcp/server_log.hpp"

#include "kelvanto/base/log.hpp"

namespace kelvanto::mcp {

void init_server_logging() {
  base::log::init_from_env("");
}

}  // namespace kelvanto::mcp
