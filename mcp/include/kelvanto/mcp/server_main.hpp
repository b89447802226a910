#pragma once

#include <span>
#include <string>

namespace kelvanto::mcp {

// The whole program: the arguments after its name in, the exit status out.
int server_main(std::span<const std::string> args);

}  // namespace kelvanto::mcp
