/*
 * Runs a small HTTP server on the loopback interface that turns token-bearing requests into asset
 * URIs and answers them through the shell's asset code. start() makes the token, binds the port
 * and only then launches the listening thread, so the port and token are fixed before anyone can
 * read them. The destructor stops the server and joins that thread.
 */
#include "asset_proxy.hpp"

#include <fmt/format.h>
#include <httplib.h>
#include <sys/random.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <thread>

#include "kelvanto/shell/asset_http.hpp"

namespace kelvanto::shell_gtk {
namespace {

// Sixteen random bytes become 32 hex digits, a byte of 10 giving "0a". getrandom may be
// interrupted or deliver fewer bytes than asked, hence the loop; other errors give nothing, and
// start() then returns null.
std::optional<std::string> random_token() {
  std::array<unsigned char, 16> bytes{};
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    const auto got = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    filled += static_cast<std::size_t>(got);
  }
  std::string token;
  for (const auto byte : bytes) token += fmt::format("{:02x}", byte);
  return token;
}

void answer(const httplib::Request& request, httplib::Response& response, const std::string& token) {
  const auto uri = proxied_asset_uri(request.target, request.get_header_value("Host"), token);
  if (!uri) {
    response.status = 403;
    return;
  }
  shell::answer_asset_request(*uri, request, response);
}

}  // namespace

struct AssetProxy::Impl {
  httplib::Server server;
  std::string token;
  int port = -1;
  // Lets the destructor tell a loop that has already ended from one that has not begun;
  // is_running() is false in both cases.
  std::atomic<bool> listening_ended{false};
  std::thread thread;
};

std::unique_ptr<AssetProxy> AssetProxy::start() {
  auto token = random_token();
  if (!token) return nullptr;
  auto impl = std::make_unique<Impl>();
  impl->token = std::move(*token);
  impl->server.Get(".*", [token = impl->token](const httplib::Request& request, httplib::Response& response) {
    answer(request, response, token);
  });
  impl->port = impl->server.bind_to_any_port("127.0.0.1");
  if (impl->port <= 0) return nullptr;
  // The thread keeps a plain pointer to Impl, which stays valid because moving the unique_ptr
  // leaves the object where it is.
  impl->thread = std::thread([impl = impl.get()] {
    impl->server.listen_after_bind();
    impl->listening_ended = true;
  });
  return std::unique_ptr<AssetProxy>(new AssetProxy(std::move(impl)));
}

AssetProxy::AssetProxy(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

AssetProxy::~AssetProxy() {
  // A stop before the loop has begun would be lost, and the join would wait forever.
  while (!impl_->server.is_running() && !impl_->listening_ended) std::this_thread::yield();
  impl_->server.stop();
  impl_->thread.join();
}

std::string AssetProxy::proxy_uri() const {
  return fmt::format("http://127.0.0.1:{}", impl_->port);
}

const std::string& AssetProxy::token() const {
  return impl_->token;
}

std::optional<std::string> proxied_asset_uri(std::string_view target, std::string_view host,
                                             std::string_view token) {
  const std::string prefix = fmt::format("{}/{}/", kAssetHttpOrigin, token);
  if (token.empty() || host != "asset.localhost" || !target.starts_with(prefix)) return std::nullopt;
  return "asset://localhost/" + std::string(target.substr(prefix.size()));
}

}  // namespace kelvanto::shell_gtk
