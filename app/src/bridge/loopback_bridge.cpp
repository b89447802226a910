#include "kelvanto/app/bridge/loopback_bridge.hpp"

#include <fmt/format.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "kelvanto/app/bridge/event_hub.hpp"
#include "kelvanto/app/bridge/front_end.hpp"
#include "kelvanto/app/bridge/session_token.hpp"
#include "kelvanto/shell/asset_http.hpp"

namespace kelvanto::app {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kCookieName = "kelvanto_bridge_token";
// Calls from the bridge stand for the main window's page.
constexpr std::string_view kCallerWindow = "main";
constexpr std::size_t kWorkerThreads = 32;

std::optional<std::string> bearer_token(const httplib::Request& request) {
  const std::string header = request.get_header_value("Authorization");
  constexpr std::string_view kScheme = "Bearer ";
  if (header.starts_with(kScheme)) return header.substr(kScheme.size());
  return std::nullopt;
}

std::optional<std::string> cookie_token(const httplib::Request& request) {
  const std::string header = request.get_header_value("Cookie");
  std::string_view cookies = header;
  while (!cookies.empty()) {
    const auto end = cookies.find(';');
    auto pair = cookies.substr(0, end);
    cookies = end == std::string_view::npos ? std::string_view() : cookies.substr(end + 1);
    while (pair.starts_with(' ')) pair.remove_prefix(1);
    if (pair.starts_with(kCookieName) && pair.substr(kCookieName.size()).starts_with('=')) {
      return std::string(pair.substr(kCookieName.size() + 1));
    }
  }
  return std::nullopt;
}

std::string json_text(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace

struct LoopbackBridge::Impl {
  explicit Impl(shell::AppHandle app_handle) : app(std::move(app_handle)) {}

  shell::AppHandle app;
  std::string token = new_session_token();
  std::shared_ptr<EventHub> hub = std::make_shared<EventHub>();
  httplib::Server server;
  std::thread listener;
  std::atomic<bool> stopping{false};
  std::string host;
  int port = 0;

  bool authorised(const httplib::Request& request) const {
    if (const auto presented = bearer_token(request)) return same_token(*presented, token);
    if (request.has_param("token")) return same_token(request.get_param_value("token"), token);
    if (const auto presented = cookie_token(request)) return same_token(*presented, token);
    return false;
  }

  shell::Reply invoke(const std::string& command, const std::string& args_json) {
    auto answer = std::make_shared<std::promise<shell::Reply>>();
    auto reply = answer->get_future();
    // Page calls reach the dispatcher on the main thread, as the desktop window's do.
    app.post_to_main([app = app, command, args_json, answer] {
      app.shell().dispatch_call(std::string(kCallerWindow), command, args_json,
                                [answer](shell::Reply value) { answer->set_value(std::move(value)); });
    });
    while (reply.wait_for(50ms) != std::future_status::ready) {
      if (stopping) return std::unexpected(std::string("the application is shutting down"));
    }
    return reply.get();
  }

  void serve_events(httplib::Response& response) {
    const auto id = hub->subscribe();
    response.set_header("Cache-Control", "no-cache");
    response.set_chunked_content_provider(
        "text/event-stream",
        [hub = hub, id, greeted = false](std::size_t, httplib::DataSink& sink) mutable {
          if (!greeted) {
            // Tells the reader the stream is live: events emitted from here on reach it.
            greeted = true;
            return sink.write(": connected\n\n", 13);
          }
          const auto event = hub->next(id, 5s);
          if (hub->closed()) {
            sink.done();
            return true;
          }
          const std::string chunk =
              event ? fmt::format("event: {}\ndata: {}\n\n", event->name, event->payload_json)
                    : ": keep-alive\n\n";
          return sink.write(chunk.data(), chunk.size());
        },
        [hub = hub, id](bool) { hub->unsubscribe(id); });
  }

  void serve_front_end(const httplib::Request& request, httplib::Response& response) {
    auto asset = find_front_end_asset(request.path);
    if (!asset) {
      response.status = 404;
      response.set_content("not found", "text/plain");
      return;
    }
    // A page loaded with ?token= keeps the token for its own scripts, styles and event stream.
    if (request.has_param("token")) {
      response.set_header("Set-Cookie",
                          fmt::format("{}={}; Path=/; HttpOnly; SameSite=Strict", kCookieName, token));
    }
    response.set_content(std::move(asset->bytes), asset->mime);
  }

  void install_routes() {
    server.new_task_queue = [] { return new httplib::ThreadPool(kWorkerThreads); };
    server.set_keep_alive_timeout(1);
    server.set_pre_routing_handler([this](const httplib::Request& request, httplib::Response& response) {
      if (authorised(request)) return httplib::Server::HandlerResponse::Unhandled;
      response.status = 401;
      response.set_content("unauthorized", "text/plain");
      return httplib::Server::HandlerResponse::Handled;
    });
    server.Post(R"(/invoke/([^/]+))", [this](const httplib::Request& request, httplib::Response& response) {
      const auto reply = invoke(request.matches[1], request.body);
      const auto body =
          reply ? nlohmann::ordered_json{{"ok", *reply}} : nlohmann::ordered_json{{"error", reply.error()}};
      response.set_content(json_text(body), "application/json");
    });
    server.Get("/events",
               [this](const httplib::Request&, httplib::Response& response) { serve_events(response); });
    // Recordings, as the desktop window's asset scheme serves them: /asset/<percent-encoded path>.
    server.Get("/asset/.+", [](const httplib::Request& request, httplib::Response& response) {
      constexpr std::string_view kPrefix = "/asset/";
      shell::answer_asset_request(fmt::format("asset://localhost/{}", request.target.substr(kPrefix.size())),
                                  request, response);
    });
    server.Get(".*", [this](const httplib::Request& request, httplib::Response& response) {
      serve_front_end(request, response);
    });
  }
};

LoopbackBridge::LoopbackBridge(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

LoopbackBridge::~LoopbackBridge() {
  stop();
}

std::expected<std::unique_ptr<LoopbackBridge>, std::string> LoopbackBridge::start(
    shell::AppHandle app, const BridgeAddress& address) {
  auto impl = std::make_unique<Impl>(app);
  impl->host = address.host;
  impl->install_routes();
  impl->port = address.port == 0
                   ? impl->server.bind_to_any_port(address.host)
                   : (impl->server.bind_to_port(address.host, address.port) ? address.port : -1);
  if (impl->port <= 0) {
    return std::unexpected(fmt::format("cannot listen on {}:{}", address.host, address.port));
  }
  // Events emitted after the bridge is gone find the hub closed and are dropped.
  app.shell().add_event_sink(
      [hub = std::weak_ptr<EventHub>(impl->hub)](const std::string& name, const std::string& payload) {
        if (const auto live = hub.lock()) live->publish(name, payload);
      });
  impl->listener = std::thread([server = &impl->server] { server->listen_after_bind(); });
  return std::unique_ptr<LoopbackBridge>(new LoopbackBridge(std::move(impl)));
}

std::uint16_t LoopbackBridge::port() const {
  return static_cast<std::uint16_t>(impl_->port);
}

std::string LoopbackBridge::url() const {
  return fmt::format("http://{}:{}/?token={}", impl_->host, impl_->port, impl_->token);
}

void LoopbackBridge::stop() {
  if (impl_->stopping.exchange(true)) return;
  impl_->hub->close();
  impl_->server.stop();
  if (impl_->listener.joinable()) impl_->listener.join();
}

}  // namespace kelvanto::app
