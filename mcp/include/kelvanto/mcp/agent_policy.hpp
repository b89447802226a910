#pragma once

namespace kelvanto::mcp {

// Whether the administrator's managed policy forces agent access to read-only, read afresh.
bool agent_read_only_forced();

}  // namespace kelvanto::mcp
