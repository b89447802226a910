/*
 * Gives shell requests a fixed set of failure codes and maps them to constant English texts, so
 * code can pass a small enum through `std::expected` and fetch the wording only to show or log it.
 */
#pragma once

#include <string_view>

namespace kelvanto::shell {

// What a shell request can fail with; `message` gives the text shown to callers and logs.
enum class Error {
  no_display,
  window_label_taken,
  window_not_found,
  page_not_found,
  tray_unavailable,
  tray_id_taken,
  icon_invalid,
  runtime_folder_failed,
  loop_already_running,
  invalid_event_name,
};

constexpr std::string_view message(Error error) {
  // There is no default case, so a compiler that warns about unhandled enumerators points out a
  // code added without its text.
  switch (error) {
    case Error::no_display:
      return "no display available";
    case Error::window_label_taken:
      return "a window with this label already exists";
    case Error::window_not_found:
      return "window not found";
    case Error::page_not_found:
      return "page not found in the packaged front end";
    case Error::tray_unavailable:
      return "no status notifier host is available";
    case Error::tray_id_taken:
      return "a tray icon with this id already exists";
    case Error::icon_invalid:
      return "the icon is not a PNG image";
    case Error::runtime_folder_failed:
      return "the runtime folder for tray icons could not be created";
    case Error::loop_already_running:
      return "the event loop is already running";
    case Error::invalid_event_name:
      return "event names may only hold letters, digits, '-', '/', ':' and '_'";
  }
  // Reached only by a value outside the enumerators, such as one made by a cast.
  return "unknown shell error";
}

}  // namespace kelvanto::shell
