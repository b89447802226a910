#pragma once

#include <httplib.h>

#include "kelvanto/shell/shell.hpp"

namespace kelvanto::app {

inline constexpr std::string_view kTestTrayVariable = "KELVANTO_TEST_TRAY";

// With the headless shell and KELVANTO_TEST_TRAY=1: POST /test/tray/<entry id> picks that tray
// entry as a click would, on the main thread, and answers {"ok": null}. Otherwise nothing is
// added and the path is not found.
void install_test_tray_route(httplib::Server& server, const shell::AppHandle& app);

}  // namespace kelvanto::app
