#include <fmt/format.h>

#include <atomic>

#include "kelvanto/shell/command.hpp"

namespace kelvanto::shell {

struct Resolver::State {
  std::string command;
  Deliver deliver;
  DeliverWire deliver_wire;
  std::atomic<bool> answered{false};

  ~State() {
    if (!answered.exchange(true) && deliver) {
      deliver(std::unexpected(fmt::format("command {} ended without an answer", command)));
    }
  }
};

Resolver::Resolver(std::string command, Deliver deliver, DeliverWire deliver_wire)
    : state_(std::make_shared<State>()) {
  state_->command = std::move(command);
  state_->deliver = std::move(deliver);
  state_->deliver_wire = std::move(deliver_wire);
}

void Resolver::answer(Reply reply) const {
  if (state_->answered.exchange(true)) return;
  if (state_->deliver) state_->deliver(std::move(reply));
}

void Resolver::answer_wire(std::string wire) const {
  if (state_->answered.exchange(true)) return;
  if (state_->deliver_wire) {
    state_->deliver_wire(std::move(wire));
    return;
  }
  if (!state_->deliver) return;
  auto parsed = nlohmann::ordered_json::parse(wire, nullptr, /*allow_exceptions=*/false);
  if (!parsed.is_object() || !parsed.contains("ok")) {
    state_->deliver(std::unexpected(fmt::format("command {} wrote a malformed answer", state_->command)));
    return;
  }
  state_->deliver(Reply(std::move(parsed["ok"])));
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

std::string wire_text(const Reply& reply) {
  std::string wire(reply ? kWireOkPrefix : std::string_view(R"({"error":)"));
  wire +=
      (reply ? *reply : reply.error()).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  wire.push_back('}');
  return wire;
}

}  // namespace kelvanto::shell
