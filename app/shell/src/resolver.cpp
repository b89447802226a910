#include <fmt/format.h>

#include <atomic>

#include "kelvanto/shell/command.hpp"

namespace kelvanto::shell {

struct Resolver::State {
  std::string command;
  Deliver deliver;
  std::atomic<bool> answered{false};

  ~State() {
    if (!answered.exchange(true) && deliver) {
      deliver(std::unexpected(fmt::format("command {} ended without an answer", command)));
    }
  }
};

Resolver::Resolver(std::string command, Deliver deliver) : state_(std::make_shared<State>()) {
  state_->command = std::move(command);
  state_->deliver = std::move(deliver);
}

void Resolver::answer(Reply reply) const {
  if (state_->answered.exchange(true)) return;
  if (state_->deliver) state_->deliver(std::move(reply));
}

void Resolver::resolve(nlohmann::ordered_json value) const {
  answer(Reply(std::move(value)));
}

void Resolver::reject(std::string message) const {
  answer(std::unexpected(std::move(message)));
}

bool Resolver::answered() const {
  return state_->answered.load();
}

}  // namespace kelvanto::shell
