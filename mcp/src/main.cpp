/*
 * Passes the arguments after the program name to server_main and exits with its result.
 */
#include <string>
#include <vector>

#include "kelvanto/mcp/server_main.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return kelvanto::mcp::server_main(args);
}
