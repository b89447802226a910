#include "kelvanto/app/bridge/loopback_bridge.hpp"

#include <fmt/format.h>
#include <httplib.h>
#include <sys/socket.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <thread>

#include "bridge_server.hpp"
#include "connection_threads.hpp"
#include "kelvanto/app/app_state.hpp"
#include "kelvanto/app/bridge/bridge_guards.hpp"
#include "kelvanto/app/bridge/content_negotiation.hpp"
#include "kelvanto/app/bridge/event_hub.hpp"
#include "kelvanto/app/bridge/front_end.hpp"
#include "kelvanto/app/bridge/session_token.hpp"
#include "kelvanto/base/channel.hpp"
#include "kelvanto/shell/asset_http.hpp"
#include "kelvanto/shell/asset_request.hpp"
#include "test_tray_route.hpp"

namespace kelvanto::app {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kCookieName = "kelvanto_bridge_token";
// Calls from the bridge stand for the main window's page.
constexpr std::string_view kCallerWindow = "main";
// Connections served at once, each on its own thread; event streams may take only part of them,
// so commands always find a thread.
constexpr std::size_t kMaxConnections = 256;
constexpr int kMaxEventStreams = 64;
// A client gets this long for each read of its request before the connection is dropped, so idle
// half-requests do not pile up.
constexpr time_t kReadTimeoutSeconds = 2;
// Far above the arguments of any command; a longer body is refused unread.
constexpr std::size_t kMaxBodyBytes = 16 * 1024 * 1024;
// The whole request, body included, must arrive within this time of the connection's start.
constexpr std::chrono::milliseconds kRequestDeadline = 10s;
// How long a reply still on its way goes out once the bridge is stopping.
constexpr std::chrono::milliseconds kReplyGraceWhileStopping = 1s;
// The request line and each header line, and the whole head: far above what a browser sends
// (its cookies included), far below what would cost memory on 64 connections at once.
constexpr std::size_t kMaxHeadLine = 16 * 1024;
constexpr std::size_t kMaxHead = 64 * 1024;
// Connections that have not shown the token yet, and those that have and still send their body;
// past either the oldest of them is dropped, so the other threads stay for new requests.
constexpr std::size_t kMaxUnadmitted = 64;
constexpr std::size_t kMaxSendingBody = 64;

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

bool body_too_large(const httplib::Request& request) {
  const std::string length = request.get_header_value("Content-Length");
  std::uint64_t bytes = 0;
  const auto parsed = std::from_chars(length.data(), length.data() + length.size(), bytes);
  return parsed.ec == std::errc::result_out_of_range || bytes > kMaxBodyBytes;
}

bool body_follows(const httplib::Request& request) {
  return request.has_header("Transfer-Encoding") ||
         (request.has_header("Content-Length") && request.get_header_value("Content-Length") != "0");
}

bool test_emit_enabled() {
  const char* value = std::getenv("KELVANTO_TEST_EMIT");
  return value != nullptr && std::string_view(value) == "1";
}

}  // namespace

struct LoopbackBridge::Impl {
  explicit Impl(shell::AppHandle app_handle) : app(std::move(app_handle)) {}

  shell::AppHandle app;
  std::string token = new_session_token();
  std::shared_ptr<EventHub> hub = std::make_shared<EventHub>();
  BridgeServer server{{.request_deadline = kRequestDeadline,
                       .max_head_line = kMaxHeadLine,
                       .max_head = kMaxHead,
                       .max_unadmitted = kMaxUnadmitted,
                       .max_sending_body = kMaxSendingBody}};
  std::thread listener;
  std::atomic<bool> listening_ended{false};
  std::atomic<bool> stopping{false};
  std::atomic<int> event_streams{0};
  BridgeAddress address;
  int listening_socket = -1;

  bool authorised(const httplib::Request& request) const {
    if (const auto presented = bearer_token(request)) return same_token(*presented, token);
    if (request.has_param("token")) return same_token(request.get_param_value("token"), token);
    if (const auto presented = cookie_token(request)) return same_token(*presented, token);
    return false;
  }

  // The answer's wire text, whole or in slices as the command writes it: a command that wrote its
  // reply as text has it passed on unread.
  using ReplyReceiver = std::shared_ptr<base::Receiver<shell::WireSlice>>;

  ReplyReceiver invoke(const std::string& command, const std::string& args_json) {
    // The command's thread never waits for the connection (it may hold the index), so a slow or
    // vanished reader costs at most the memory of the whole answer.
    auto [sender, receiver] = base::make_channel<shell::WireSlice>();
    // Page calls reach the dispatcher on the main thread, as the desktop window's do.
    app.post_to_main([app = app, command, args_json, sender = std::move(sender)] {
      app.shell().dispatch_call(std::string(kCallerWindow), command, args_json, nullptr, nullptr,
                                [sender](shell::WireSlice slice) { (void)sender.send(std::move(slice)); });
    });
    return std::make_shared<base::Receiver<shell::WireSlice>>(std::move(receiver));
  }

  // The next slice once it is there. Once the bridge is stopping, a reply on its way still goes out
  // for a moment (the quit's own answer comes after the quit began); none is waited for past it.
  std::optional<shell::WireSlice> next_slice(const ReplyReceiver& receiver) {
    std::optional<std::chrono::steady_clock::time_point> given_up_at;
    while (true) {
      const auto now = std::chrono::steady_clock::now();
      if (stopping && !given_up_at) given_up_at = now + kReplyGraceWhileStopping;
      if (given_up_at && now >= *given_up_at) break;
      auto slice = receiver->recv_for(50ms);
      if (slice) return std::move(*slice);
      if (slice.error() == base::RecvError::disconnected) break;
    }
    return std::nullopt;
  }

  // A whole answer goes out with its length; a long one as HTTP chunks, each slice once written. Cut
  // short by the command, the response ends without its last chunk, so the page never takes the
  // part for the whole.
  void send_reply(const ReplyReceiver& channel, httplib::Response& response) {
    // With the charset named the HTTP library leaves the reply uncompressed: on loopback its Brotli
    // pass would cost far more time than the bytes it saves (1.6 s for a 2,000-note list).
    constexpr const char* kType = "application/json; charset=utf-8";
    auto first = next_slice(channel);
    if (!first)
      first = shell::WireSlice{
          .text = shell::wire_text(std::unexpected(std::string("the application is shutting down"))),
          .last = true};
    if (first->last) {
      // Moved into the response rather than copied: a note list runs to megabytes.
      response.body = std::move(first->text);
      response.set_header("Content-Type", kType);
      return;
    }
    response.set_chunked_content_provider(
        kType, [this, channel, slice = std::move(*first)](std::size_t, httplib::DataSink& sink) mutable {
          if (slice.cut) return false;
          if (!slice.text.empty() && !sink.write(slice.text.data(), slice.text.size())) return false;
          if (slice.last) {
            sink.done();
            return true;
          }
          auto next = next_slice(channel);
          if (!next) return false;
          slice = std::move(*next);
          return true;
        });
  }

  // Refuses what a page on another site could send through a name resolved to loopback.
  bool addressed_to_bridge(const httplib::Request& request) const {
    if (!host_names_bridge(request.get_header_value("Host"), address)) return false;
    return !request.has_header("Origin") || origin_is_bridge(request.get_header_value("Origin"), address);
  }

  void serve_events(httplib::Response& response) {
    if (event_streams.fetch_add(1) >= kMaxEventStreams) {
      event_streams.fetch_sub(1);
      response.status = 503;
      response.set_content("too many event streams", "text/plain");
      return;
    }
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
        [this, id](bool) {
          hub->unsubscribe(id);
          event_streams.fetch_sub(1);
        });
  }

  // The packed files go out as the program holds them, Brotli-compressed, to a client that takes
  // Brotli; compressing them again for each request cost most of a second. The entity tag lets a
  // reload ask whether its copy is still current.
  void serve_front_end(const httplib::Request& request, httplib::Response& response) {
    const auto packed = find_packed_front_end_asset(request.path);
    if (!packed) {
      response.status = 404;
      response.set_content("not found", "text/plain");
      return;
    }
    // A page loaded with ?token= keeps the token for its own scripts, styles and event stream.
    if (request.has_param("token")) {
      response.set_header("Set-Cookie",
                          fmt::format("{}={}; Path=/; HttpOnly; SameSite=Strict", kCookieName, token));
    }
    response.set_header("ETag", std::string(packed->etag));
    response.set_header("Cache-Control", "no-cache");
    response.set_header("Vary", "Accept-Encoding");
    if (etag_matches(request.get_header_value("If-None-Match"), packed->etag)) {
      response.status = 304;
      return;
    }
    // Providers of known length: the library sends their bytes as they are, never compressing them
    // again (its own choice of coding reads "br;q=0" as a yes).
    if (accepts_brotli(request.get_header_value("Accept-Encoding"))) {
      response.set_header("Content-Encoding", "br");
      const auto bytes = packed->brotli;
      response.set_content_provider(bytes.size(), std::string(packed->mime),
                                    [bytes](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                      return sink.write(bytes.data() + offset, length);
                                    });
      return;
    }
    auto asset = std::make_shared<FrontEndAsset>(std::move(*find_front_end_asset(request.path)));
    response.set_content_provider(asset->bytes.size(), asset->mime,
                                  [asset](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                    return sink.write(asset->bytes.data() + offset, length);
                                  });
  }

  // Fills in the refusal of a request that is not for this bridge, lacks the token or announces a
  // body over the cap.
  bool refused(const httplib::Request& request, httplib::Response& response) const {
    if (!addressed_to_bridge(request)) {
      response.status = 403;
      response.set_content("forbidden", "text/plain");
    } else if (!authorised(request)) {
      response.status = 401;
      response.set_content("unauthorized", "text/plain");
    } else if (body_too_large(request)) {
      response.status = 413;
      response.set_content("request body too large", "text/plain");
    } else if (request.has_header("Transfer-Encoding") && !request.path.starts_with("/invoke/")) {
      // Only the command route reads a body of unannounced length, under the same cap.
      response.status = 411;
      response.set_content("length required", "text/plain");
    } else {
      return false;
    }
    return true;
  }

  // The bridge serves recordings only from the vault in use, which holds every recording the
  // program writes or imports; the file is judged after its links are resolved.
  bool in_current_vault(std::string_view asset_uri) const {
    const auto path = shell::asset_uri_path(asset_uri);
    const auto state = app.try_state<AppState>();
    if (!path || !state) return false;
    std::error_code error;
    const auto root = std::filesystem::canonical(state->vault_path.read(), error);
    if (error) return false;
    // A file that does not exist is judged by the folders above it that do, then answered 404.
    const auto file = std::filesystem::weakly_canonical(*path, error);
    return !error && inside_folder(file, root);
  }

  // Set before binding, on the listening socket: SO_REUSEADDR but not SO_REUSEPORT, so no other
  // program may bind the bridge's port beside it.
  void install_socket_options() {
    server.set_socket_options([this](int socket) {
      int on = 1;
      ::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
      listening_socket = socket;
    });
  }

  // Browser tests stand in for core subsystems that are not built yet: the body goes out through
  // the real emitter, to the bridge's event streams and the windows alike.
  void install_test_emit() {
    server.Post(
        R"(/test/emit/([^/]+))", [this](const httplib::Request& request, httplib::Response& response) {
          auto payload =
              nlohmann::ordered_json::parse(request.body.empty() ? "null" : request.body, nullptr, false);
          if (payload.is_discarded()) {
            response.status = 400;
            response.set_content("the body is not JSON", "text/plain");
            return;
          }
          const auto emitted = app.shell().emit(std::string(request.matches[1]), payload);
          if (!emitted) {
            response.status = 500;
            response.set_content(std::string(shell::message(emitted.error())), "text/plain");
            return;
          }
          response.status = 204;
        });
  }

  void install_routes() {
    server.new_task_queue = [] { return new ConnectionThreads(kMaxConnections); };
    // One request per connection: what a refused client sends after its headers is never read as
    // a next request.
    server.set_keep_alive_max_count(1);
    server.set_read_timeout(kReadTimeoutSeconds, 0);
    server.set_payload_max_length(kMaxBodyBytes);
    // Both run on the request line and headers, before any of the body is read.
    server.set_pre_routing_handler([this](const httplib::Request& request, httplib::Response& response) {
      if (refused(request, response)) return httplib::Server::HandlerResponse::Handled;
      server.admit_current_connection(body_follows(request));
      return httplib::Server::HandlerResponse::Unhandled;
    });
    server.set_expect_100_continue_handler(
        [this](const httplib::Request& request, httplib::Response& response) {
          return refused(request, response) ? response.status : 100;
        });
    server.Post(R"(/invoke/([^/]+))", [this](const httplib::Request& request, httplib::Response& response,
                                             const httplib::ContentReader& read_content) {
      // Read here rather than by the library, so the cap holds for a chunked body too.
      std::string args;
      bool too_large = false;
      const bool whole = read_content([&](const char* data, std::size_t length) {
        too_large = args.size() + length > kMaxBodyBytes;
        if (!too_large) args.append(data, length);
        return !too_large;
      });
      if (too_large) {
        response.status = 413;
        response.set_content("request body too large", "text/plain");
        return;
      }
      // A body cut short (the client went, or was dropped to make room) never runs a command.
      if (!whole) {
        response.status = 400;
        response.set_content("request body incomplete", "text/plain");
        return;
      }
      server.body_received();
      send_reply(invoke(request.matches[1], args), response);
    });
    install_test_tray_route(server, app);
    server.Get("/events",
               [this](const httplib::Request&, httplib::Response& response) { serve_events(response); });
    if (test_emit_enabled()) install_test_emit();
    // Recordings, as the desktop window's asset scheme serves them: /asset/<percent-encoded path>.
    server.Get("/asset/.+", [this](const httplib::Request& request, httplib::Response& response) {
      constexpr std::string_view kPrefix = "/asset/";
      const auto uri = fmt::format("asset://localhost/{}", request.target.substr(kPrefix.size()));
      if (!in_current_vault(uri)) {
        response.status = 403;
        return;
      }
      shell::answer_asset_request(uri, request, response);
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
  impl->address = address;
  impl->install_socket_options();
  const int port = address.port == 0
                       ? impl->server.bind_to_any_port(address.host)
                       : (impl->server.bind_to_port(address.host, address.port) ? address.port : -1);
  if (port <= 0) {
    return std::unexpected(fmt::format("cannot listen on {}:{}", address.host, address.port));
  }
  // The library listens with a backlog of 5; a burst of connections past it would wait for the
  // client's SYN retries, a second or more each.
  ::listen(impl->listening_socket, SOMAXCONN);
  // The Host check needs the port picked.
  impl->address.port = static_cast<std::uint16_t>(port);
  impl->install_routes();
  // Events emitted after the bridge is gone find the hub closed and are dropped.
  app.shell().add_event_sink(
      [hub = std::weak_ptr<EventHub>(impl->hub)](const std::string& name, const std::string& payload) {
        if (const auto live = hub.lock()) live->publish(name, payload);
      });
  impl->listener = std::thread([impl = impl.get()] {
    impl->server.listen_after_bind();
    impl->listening_ended = true;
  });
  return std::unique_ptr<LoopbackBridge>(new LoopbackBridge(std::move(impl)));
}

std::uint16_t LoopbackBridge::port() const {
  return impl_->address.port;
}

std::string LoopbackBridge::url() const {
  return fmt::format("http://{}:{}/?token={}", impl_->address.host, impl_->address.port, impl_->token);
}

void LoopbackBridge::stop() {
  if (impl_->stopping.exchange(true)) return;
  impl_->hub->close();
  // A stop before the listener's loop has begun would be lost, and the join would wait forever.
  while (!impl_->server.is_running() && !impl_->listening_ended) std::this_thread::yield();
  impl_->server.stop();
  if (impl_->listener.joinable()) impl_->listener.join();
}

}  // namespace kelvanto::app
