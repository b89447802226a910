#include "kelvanto/app/startup_sweep.hpp"

#include <system_error>
#include <thread>

#include "kelvanto/app/app_state.hpp"

namespace kelvanto::app {

std::expected<void, std::string> start_startup_sweep(const shell::AppHandle& app,
                                                     std::function<void(AppState&)> sweep) {
  try {
    std::thread([weak = app.weak(), sweep = std::move(sweep)] {
      std::shared_ptr<AppState> state;
      if (const auto handle = weak.lock()) state = handle->try_state<AppState>();
      if (state) sweep(*state);
    }).detach();
  } catch (const std::system_error& error) {
    return std::unexpected(std::string(error.what()));
  }
  return {};
}

}  // namespace kelvanto::app
