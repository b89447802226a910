#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "kelvanto/app/app_state.hpp"
#include "kelvanto/app/command_args.hpp"
#include "kelvanto/shell/shell.hpp"

namespace kelvanto::app {

// The message of a command that needs the application state before start-up registered it.
inline constexpr std::string_view kStateNotReady = "application is still starting";

// What a command body is handed: the application handle, its decoded-on-demand arguments and
// the calling window.
class CommandContext {
 public:
  CommandContext(shell::AppHandle app, std::string_view command, const nlohmann::json& args,
                 std::string_view window_label)
      : app_(std::move(app)), raw_args_(args), args_(command, args), window_label_(window_label) {}

  const shell::AppHandle& app() const { return app_; }
  const CommandArgs& args() const { return args_; }
  // The arguments object itself, for bodies that read it with their own decoder.
  const nlohmann::json& raw_args() const { return raw_args_; }
  std::string_view window_label() const { return window_label_; }

  // The registered state, or the "still starting" error.
  std::expected<std::shared_ptr<AppState>, std::string> state() const {
    if (auto state = app_.try_state<AppState>()) return state;
    return std::unexpected(std::string(kStateNotReady));
  }

 private:
  shell::AppHandle app_;
  const nlohmann::json& raw_args_;
  CommandArgs args_;
  std::string_view window_label_;
};

}  // namespace kelvanto::app
