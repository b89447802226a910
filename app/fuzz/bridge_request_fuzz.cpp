// Raw bytes sent to the loopback bridge as one HTTP connection: request line, headers, token and
// body go through the real server and its checks. "@TOKEN@" in an input stands for the session
// token, so inputs can get past the token check. The command handler answers every call with its
// parsed arguments. Event streams are left out: each would hold a worker for seconds.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>

#include "fuzz_support.hpp"
#include "kelvanto/app/bridge/loopback_bridge.hpp"
#include "kelvanto/shell/fake_shell.hpp"

namespace {

using namespace kelvanto;

struct Bridge {
  std::shared_ptr<shell::FakeShell> fake = std::make_shared<shell::FakeShell>();
  shell::AppHandle app{fake};
  std::thread main_loop;
  std::unique_ptr<app::LoopbackBridge> bridge;
  std::string token;

  Bridge() {
    app.set_command_handler([](shell::Call call) {
      auto args = nlohmann::ordered_json::parse(call.args_json, nullptr, false);
      if (args.is_discarded()) {
        call.resolver.reject("invalid arguments");
      } else {
        call.resolver.resolve(std::move(args));
      }
      return call.name != "unknown";
    });
    main_loop = std::thread([fake = fake] { fake->run([](const shell::RunEvent&) {}); });
    auto started = app::LoopbackBridge::start(app, {"127.0.0.1", 0});
    fuzz::require(started.has_value(), "the bridge starts");
    bridge = std::move(*started);
    const std::string url = bridge->url();
    token = url.substr(url.find("token=") + 6);
  }
};

std::string with_token(std::string_view input, const std::string& token) {
  constexpr std::string_view kPlaceholder = "@TOKEN@";
  std::string out;
  for (;;) {
    const auto at = input.find(kPlaceholder);
    out += input.substr(0, at);
    if (at == std::string_view::npos) return out;
    out += token;
    input.remove_prefix(at + kPlaceholder.size());
  }
}

void send_and_drain(std::uint16_t port, const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  fuzz::require(fd >= 0, "a socket opens");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // No time limit on connecting: a bridge that stops accepting is a hang, which libFuzzer reports.
  fuzz::require(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0,
                "the bridge accepts");
  // A slow answer is not waited for; the next input goes on.
  timeval wait{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
  for (std::size_t sent = 0; sent < request.size();) {
    const auto n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  char buffer[4096];
  while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
  }
  ::close(fd);
}

Bridge* bridge = nullptr;

}  // namespace

// Set up once, before the first input, so its cost counts against no input's time limit.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  bridge = new Bridge;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto input = fuzz::as_text(data, size);
  if (input.find("events") != std::string_view::npos) return 0;
  send_and_drain(bridge->bridge->port(), with_token(input, bridge->token));
  return 0;
}
