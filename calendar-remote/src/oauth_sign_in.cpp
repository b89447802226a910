/*
 * Runs the browser sign-in of OAuth with PKCE for a desktop program. It makes a random verifier
 * and state, listens on a loopback port, opens the provider's page with that port as the redirect
 * address, and waits for the browser to come back. The redirect is judged by its state before its
 * code is used; the code and verifier are then exchanged for a token, whose scopes are checked
 * before it is saved in the keychain. The listener has to exist before the browser starts, since
 * its port is part of the URL.
 */
#include "kelvanto/calendar_remote/oauth_sign_in.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "kelvanto/base/sha256.hpp"
#include "kelvanto/base/unicode.hpp"
#include "kelvanto/calendar_remote/oauth_client.hpp"
#include "kelvanto/platform/unique_fd.hpp"

namespace kelvanto::calendar_remote {
namespace {

constexpr std::string_view kConnected = "Kelvanto is connected. You can close this tab.";
constexpr std::string_view kNotVerified = "Sign-in could not be verified. You can close this tab.";
constexpr std::string_view kCancelled = "Sign-in was cancelled. You can close this tab.";
constexpr std::string_view kNoCode = "Sign-in did not complete. You can close this tab.";

std::string system_error(int code) {
  return std::strerror(code);
}

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Returns -1 for a character that is no hex digit, which lets percent_decode leave a malformed
// escape as it is.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The message goes into the HTML unescaped, so pass fixed text such as the constants above.
// Failure to send is ignored: the page only informs the user and does not change the outcome.
void send_reply_page(int connection, std::string_view message) {
  const std::string page =
      "<!doctype html><html><body style=\"font-family:sans-serif;text-align:center;margin-top:4rem\"><h2>" +
      std::string(message) + "</h2></body></html>";
  const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                            std::to_string(page.size()) + "\r\nConnection: close\r\n\r\n" + page;
  std::size_t sent = 0;
  while (sent < reply.size()) {
    // A send may take only part of the reply, so the loop continues from what was sent.
    // MSG_NOSIGNAL turns a closed connection into an error return instead of a SIGPIPE that would
    // end the process.
    const ssize_t n = ::send(connection, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

// "x/auth/calendar" gives "calendar"; a scope without a slash is returned whole.
std::string last_segment(std::string_view scope) {
  const auto slash = scope.rfind('/');
  return std::string(slash == std::string_view::npos ? scope : scope.substr(slash + 1));
}

// The launcher may stay until the browser closes: it gets 10 s to fail, then it is left to run
// (and reaped in the background). It is never killed, nor its process group: the browser it
// starts may be in it.
std::expected<void, CalendarRemoteError> open_browser(const std::string& url) {
  const char* test = std::getenv("KELVANTO_TEST_BROWSER");
  // A non-empty variable replaces xdg-open. Both strings are mutable locals because argv needs
  // char pointers, and the URL travels as one argument with no shell, so its "&" has no special
  // meaning.
  std::string program = test && *test ? test : "xdg-open";
  std::string argument = url;
  char* argv[] = {program.data(), argument.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The launcher and whatever it starts get /dev/null for the standard streams, so they neither
  // read this program's input nor write into its output.
  for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO})
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY, 0);
  pid_t pid = -1;
  const int failed = ::posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns the error number itself, so errno is not consulted here.
  if (failed != 0) return std::unexpected(CalendarRemoteError::browser(system_error(failed)));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    int status = 0;
    // With WNOHANG the call returns 0 while the launcher is running; the loop then checks the
    // deadline and sleeps 50 ms before it asks again.
    const pid_t ended = ::waitpid(pid, &status, WNOHANG);
    if (ended < 0 && errno == EINTR) continue;
    if (ended < 0) return std::unexpected(CalendarRemoteError::browser(system_error(errno)));
    if (ended == pid) {
      if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
      // By shell convention 127 means the command was not found, so it is reported with the text
      // for ENOENT.
      if (WIFEXITED(status) && WEXITSTATUS(status) == 127)
        return std::unexpected(CalendarRemoteError::browser(system_error(ENOENT)));
      return std::unexpected(CalendarRemoteError::browser("browser launcher exited non-zero"));
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      // Something has to wait for the child, or it would stay a zombie after it exits. The thread
      // takes pid by value because this function returns at once.
      std::thread([pid] {
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
      }).detach();
      return {};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace

// Base64 with "-" and "_" and no "=" padding, so the result fits in a URL unescaped. 32 bytes give
// 43 characters: ten groups of four, then three for the last two bytes. 16 bytes give 22.
std::string base64url(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::size_t i = 0;
  const auto byte = [&](std::size_t at) {
    // Going through unsigned char keeps a byte of 0x80 or more from being sign-extended and
    // spilling into its neighbours' bits.
    return static_cast<unsigned>(static_cast<unsigned char>(bytes[at]));
  };
  // Written as an addition because size() - 2 would wrap around for inputs shorter than two bytes.
  for (; i + 2 < bytes.size(); i += 3) {
    const unsigned v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    for (int shift : {18, 12, 6, 0}) out += kAlphabet[(v >> shift) & 63];
  }
  // One byte left gives two characters, two bytes give three, with the missing low bits zero. For
  // the single byte 0xFF, v is 0xFF0000 and the indices are 63 and 48, so the result is "_w".
  if (i + 1 == bytes.size()) {
    const unsigned v = byte(i) << 16;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
  } else if (i + 2 == bytes.size()) {
    const unsigned v = byte(i) << 16 | byte(i + 1) << 8;
    for (int shift : {18, 12, 6}) out += kAlphabet[(v >> shift) & 63];
  }
  return out;
}

std::expected<std::string, CalendarRemoteError> random_bytes(std::size_t count) {
  const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(CalendarRemoteError::entropy(system_error(errno)));
  platform::UniqueFd device(fd);
  std::string bytes(count, '\0');
  std::size_t got = 0;
  // A read may return fewer bytes than asked, so it repeats until count is reached. End of file is
  // an error, as otherwise the loop would not end.
  while (got < count) {
    const ssize_t n = ::read(device.get(), bytes.data() + got, count - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(CalendarRemoteError::entropy(system_error(errno)));
    if (n == 0) return std::unexpected(CalendarRemoteError::entropy("short read from /dev/urandom"));
    got += static_cast<std::size_t>(n);
  }
  return bytes;
}

// The hash is taken over the verifier's text, not over the random bytes behind it, because the
// provider repeats the calculation on the code_verifier string it receives.
PkcePair pkce_pair_from(std::string verifier) {
  const base::Sha256Digest digest = base::sha256(verifier);
  std::string challenge =
      base64url(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
  return {std::move(verifier), std::move(challenge)};
}

std::expected<PkcePair, CalendarRemoteError> pkce_pair() {
  // 32 bytes encode to 43 characters, the shortest verifier that PKCE allows.
  auto bytes = random_bytes(32);
  if (!bytes) return std::unexpected(bytes.error());
  return pkce_pair_from(base64url(*bytes));
}

std::string authorize_url(const OAuthProvider& provider, std::string_view client_id,
                          std::string_view redirect_uri, std::string_view challenge, std::string_view state) {
  std::string scopes;
  // Scopes are joined with single spaces, which percent_encode then writes as "%20".
  for (const std::string& scope : provider.scopes) scopes += (scopes.empty() ? "" : " ") + scope;
  // The "?" is added unconditionally, so the configured endpoint must not carry a query of its
  // own.
  std::string url = provider.authorize_endpoint +
                    "?response_type=code&client_id=" + percent_encode(client_id) +
                    "&redirect_uri=" + percent_encode(redirect_uri) + "&scope=" + percent_encode(scopes) +
                    "&code_challenge=" + percent_encode(challenge) +
                    "&code_challenge_method=S256&state=" + percent_encode(state);
  for (const auto& [name, value] : provider.extra_authorize_params)
    url += "&" + percent_encode(name) + "=" + percent_encode(value);
  return url;
}

// Decodes "+" as a space and leaves incomplete or invalid escapes untouched: "a%20b+c%zz" gives "a
// b c%zz".
std::string percent_decode(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      bytes += ' ';
    } else if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
               hex_value(text[i + 2]) >= 0) {
      bytes += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      bytes += text[i];
    }
  }
  // UTF-8 is checked only once the bytes are together, since one character can span several
  // escapes, as in "%C3%A9".
  return base::unicode::to_valid_utf8(bytes);
}

// Splits before decoding, so an escaped "&" or "=" stays inside its value. "a=1&&b&c=x=y" gives a
// with "1", b with an empty value and c with "x=y".
std::vector<std::pair<std::string, std::string>> query_pairs(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  std::size_t pos = 0;
  while (pos <= query.size()) {
    std::size_t amp = query.find('&', pos);
    if (amp == std::string_view::npos) amp = query.size();
    const std::string_view piece = query.substr(pos, amp - pos);
    // For the last piece amp is the size, so pos becomes size + 1 and ends the loop.
    pos = amp + 1;
    if (piece.empty()) continue;
    const auto equals = piece.find('=');
    if (equals == std::string_view::npos) {
      pairs.emplace_back(percent_decode(piece), std::string());
    } else {
      pairs.emplace_back(percent_decode(piece.substr(0, equals)), percent_decode(piece.substr(equals + 1)));
    }
  }
  return pairs;
}

// Refuses a grant that goes beyond the request. Each granted word must be one of the four general
// sign-in scopes or match a requested scope, in full or by last segment: with "x/calendar"
// requested, "openid calendar" passes and "calendar mail" fails. An empty grant passes.
std::expected<void, CalendarRemoteError> check_granted_scopes(std::string_view granted,
                                                              const std::vector<std::string>& requested) {
  std::string joined;
  for (const std::string& scope : requested) joined += (joined.empty() ? "" : " ") + scope;
  std::size_t pos = 0;
  while (pos < granted.size()) {
    while (pos < granted.size() && is_space(granted[pos])) ++pos;
    std::size_t end = pos;
    while (end < granted.size() && !is_space(granted[end])) ++end;
    // Only trailing white space was left, so there is no further word.
    if (end == pos) break;
    const std::string_view word = granted.substr(pos, end - pos);
    pos = end;
    bool passes = word == "openid" || word == "profile" || word == "email" || word == "offline_access";
    for (const std::string& scope : requested) {
      if (passes) break;
      passes = word == scope || last_segment(word) == last_segment(scope);
    }
    if (!passes) return std::unexpected(CalendarRemoteError::scope_refused(std::string(granted), joined));
  }
  return {};
}

std::expected<std::string, CalendarRemoteError> wait_for_redirect(int listener,
                                                                  std::string_view expected_state,
                                                                  RedirectWait wait) {
  // A blocking accept could not watch the clock. Without a waiting connection accept4 now fails
  // with EAGAIN, and the loop tests the total limit between pauses of 100 ms.
  const int flags = ::fcntl(listener, F_GETFL);
  if (flags < 0 || ::fcntl(listener, F_SETFL, flags | O_NONBLOCK) < 0)
    return std::unexpected(CalendarRemoteError::not_completed(system_error(errno)));
  const auto started = std::chrono::steady_clock::now();
  int accepted = -1;
  for (;;) {
    accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (accepted >= 0) break;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK)
      return std::unexpected(CalendarRemoteError::not_completed(system_error(errno)));
    if (std::chrono::steady_clock::now() - started >= wait.total)
      return std::unexpected(CalendarRemoteError::not_completed("timed out waiting for sign-in"));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  platform::UniqueFd connection(accepted);
  const int connection_flags = ::fcntl(connection.get(), F_GETFL);
  // The connection itself must block, because the receive below relies on SO_RCVTIMEO to bound its
  // wait.
  if (connection_flags >= 0) ::fcntl(connection.get(), F_SETFL, connection_flags & ~O_NONBLOCK);
  timeval timeout{};
  // The limit is in milliseconds and is split for timeval: 2500 becomes 2 s and 500000 µs.
  timeout.tv_sec = static_cast<time_t>(wait.read.count() / 1000);
  timeout.tv_usec = static_cast<suseconds_t>((wait.read.count() % 1000) * 1000);
  ::setsockopt(connection.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  // judge_redirect uses only the first line, so headers beyond 4096 bytes may be cut off. A
  // connection closed without data gives an empty request, which is judged a state mismatch.
  std::string request(4096, '\0');
  ssize_t got = -1;
  do {
    got = ::recv(connection.get(), request.data(), request.size(), 0);
  } while (got < 0 && errno == EINTR);
  // An expired read limit also ends here, as recv then fails with EAGAIN.
  if (got < 0) return std::unexpected(CalendarRemoteError::not_completed(system_error(errno)));
  request.resize(static_cast<std::size_t>(got));
  RedirectOutcome outcome = judge_redirect(request, expected_state);
  if (!outcome.page.empty()) send_reply_page(connection.get(), outcome.page);
  return std::move(outcome.code);
}

// Works on text alone, without a socket, and returns both the page to show and the code or error.
// State is tested before anything else, so an error or code from a request that does not belong to
// this sign-in is not acted on.
RedirectOutcome judge_redirect(std::string_view raw_request, std::string_view expected_state) {
  const std::string request = base::unicode::to_valid_utf8(raw_request);
  std::string_view line = std::string_view(request).substr(0, request.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  std::string_view target;
  std::size_t word = 0, pos = 0;
  while (pos < line.size()) {
    while (pos < line.size() && is_space(line[pos])) ++pos;
    std::size_t end = pos;
    while (end < line.size() && !is_space(line[end])) ++end;
    // The second word of the request line is the target: "/?state=s&code=c" in "GET
    // /?state=s&code=c HTTP/1.1". A line with fewer words leaves it empty and so yields no pairs.
    if (end > pos && ++word == 2) {
      target = line.substr(pos, end - pos);
      break;
    }
    pos = end;
  }
  const auto question = target.find('?');
  const auto pairs =
      query_pairs(question == std::string_view::npos ? std::string_view() : target.substr(question + 1));
  // If a name is repeated, its first value counts. The returned pointer refers into pairs.
  const auto first = [&](std::string_view name) -> const std::string* {
    for (const auto& [key, value] : pairs) {
      if (key == name) return &value;
    }
    return nullptr;
  };
  const std::string* state = first("state");
  if (!state || *state != expected_state)
    return {std::string(kNotVerified),
            std::unexpected(CalendarRemoteError::not_completed("state mismatch on redirect"))};
  if (const std::string* error = first("error")) {
    return {std::string(kCancelled),
            std::unexpected(CalendarRemoteError::not_completed("provider returned error: " + *error))};
  }
  if (const std::string* code = first("code")) return {std::string(kConnected), *code};
  return {std::string(kNoCode),
          std::unexpected(CalendarRemoteError::not_completed("no authorization code in redirect"))};
}

std::expected<void, CalendarRemoteError> oauth_sign_in(std::string_view provider_name, Keychain& keychain) {
  const auto provider = oauth_provider(provider_name);
  if (!provider) return std::unexpected(CalendarRemoteError::not_configured("unsupported calendar provider"));
  auto client_id = resolve_client_id(std::getenv(provider->client_id_variable.c_str()),
                                     provider->builtin_client_id, provider->client_id_variable);
  if (!client_id) return std::unexpected(client_id.error());
  auto pkce = pkce_pair();
  if (!pkce) return std::unexpected(pkce.error());
  auto state_bytes = random_bytes(16);
  if (!state_bytes) return std::unexpected(state_bytes.error());
  // Ties the redirect to this attempt: the value goes out in the authorize URL and has to come
  // back unchanged.
  const std::string state = base64url(*state_bytes);

  const int socket_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (socket_fd < 0)
    return std::unexpected(
        CalendarRemoteError::not_completed("could not bind loopback: " + system_error(errno)));
  platform::UniqueFd listener(socket_fd);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port, which getsockname reads back below for the redirect
  // address.
  address.sin_port = 0;
  if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener.get(), 8) != 0) {
    return std::unexpected(
        CalendarRemoteError::not_completed("could not bind loopback: " + system_error(errno)));
  }
  socklen_t length = sizeof address;
  if (::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
    return std::unexpected(CalendarRemoteError::not_completed(system_error(errno)));
  const std::string redirect_uri = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));

  if (auto opened = open_browser(authorize_url(*provider, *client_id, redirect_uri, pkce->challenge, state));
      !opened)
    return std::unexpected(opened.error());
  auto code = wait_for_redirect(listener.get(), state);
  // One redirect is enough, so the port is released before the network exchange, also when the
  // wait failed.
  listener.reset();
  if (!code) return std::unexpected(code.error());

  auto http = RemoteHttp::create();
  if (!http) return std::unexpected(http.error());
  // The verifier proves that this program began the sign-in, and redirect_uri must repeat the
  // address given in the authorize URL.
  auto token = token_request(**http, provider->token_endpoint,
                             {{"grant_type", "authorization_code"},
                              {"code", *code},
                              {"client_id", *client_id},
                              {"code_verifier", pkce->verifier},
                              {"redirect_uri", redirect_uri}});
  if (!token) return std::unexpected(token.error());
  // Checked before saving, so a token with refused scopes does not reach the keychain.
  if (auto scopes = check_granted_scopes(token->scope, provider->scopes); !scopes) return scopes;
  return save_remote_token(keychain, provider->account, *token);
}

}  // namespace kelvanto::calendar_remote
