/*
 * Carries a command's one answer back to its caller as a parsed value, as wire text or as slices
 * of wire text, depending on the callbacks it was given. Copies share one state, and the first to
 * set answered delivers; later answers are dropped. If the last copy goes away unanswered, the
 * state's destructor rejects the call, so the caller is not left waiting.
 */
#include <fmt/format.h>

#include <atomic>

#include "kelvanto/shell/command.hpp"

namespace kelvanto::shell {

struct Resolver::State {
  std::string command;
  Deliver deliver;
  DeliverWire deliver_wire;
  DeliverSlice deliver_slice;
  std::atomic<bool> answered{false};
  // Set once a slice went out: the answer can then only end the slices or cut them.
  std::atomic<bool> sliced{false};

  ~State() {
    if (!answered.exchange(true))
      send(std::unexpected(fmt::format("command {} ended without an answer", command)));
  }

  void send(Reply reply) {
    // Slices that went out cannot be taken back, so any reply now, even a good one, is dropped and
    // the slices are ended as cut.
    if (sliced) {
      deliver_slice(WireSlice{.last = true, .cut = true});
    } else if (deliver_slice) {
      deliver_slice(WireSlice{.text = wire_text(reply), .last = true});
    } else if (deliver) {
      deliver(std::move(reply));
    }
  }
};

Resolver::Resolver(std::string command, Deliver deliver, DeliverWire deliver_wire, DeliverSlice deliver_slice)
    : state_(std::make_shared<State>()) {
  state_->command = std::move(command);
  state_->deliver = std::move(deliver);
  state_->deliver_wire = std::move(deliver_wire);
  state_->deliver_slice = std::move(deliver_slice);
}

void Resolver::answer(Reply reply) const {
  if (!state_->answered.exchange(true)) state_->send(std::move(reply));
}

bool Resolver::takes_slices() const {
  return state_->deliver_slice != nullptr;
}

// Sends one piece of an answer that answer_wire later completes. It reads answered without
// claiming it, so the slices and the final answer must be sent one after the other, not from two
// threads at once.
void Resolver::send_slice(std::string text) const {
  if (state_->answered || !state_->deliver_slice) return;
  state_->sliced = true;
  state_->deliver_slice(WireSlice{.text = std::move(text)});
}

// Takes text already in wire form and passes it on unparsed where it can. After earlier slices,
// the text is the closing piece and not a whole answer.
void Resolver::answer_wire(std::string wire) const {
  if (state_->answered.exchange(true)) return;
  if (state_->deliver_slice) {
    state_->deliver_slice(WireSlice{.text = std::move(wire), .last = true});
    return;
  }
  if (state_->deliver_wire) {
    state_->deliver_wire(std::move(wire));
    return;
  }
  if (!state_->deliver) return;
  // Reached when the caller wants a parsed value. Broken JSON does not throw here but yields a
  // discarded value, which the is_object test turns down.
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

// Turning down a call with "busy" gives {"error":"busy"}. Invalid UTF-8 is replaced, so it cannot
// make the dump throw.
std::string wire_text(const Reply& reply) {
  std::string wire(reply ? kWireOkPrefix : std::string_view(R"({"error":)"));
  wire +=
      (reply ? *reply : reply.error()).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  wire.push_back('}');
  return wire;
}

}  // namespace kelvanto::shell
