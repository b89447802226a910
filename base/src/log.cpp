/*
 * Sends log messages to stderr through a filter and also records them in any live captures. The
 * output is either installed explicitly or built from the environment on first use, and a shared
 * mutex lets many writers use it while replacement is exclusive. Captures sit behind a second
 * mutex and receive messages before filtering, whichever thread wrote them. An atomic count lets
 * the logging path skip that mutex when no capture exists.
 */
#include "kelvanto/base/log.hpp"

#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_color_sinks.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <shared_mutex>

namespace kelvanto::base::log {
namespace {

// Filter and logger are replaced together under one lock, so a message is never checked against
// one setup and written with another.
struct Output {
  Filter filter;
  std::shared_ptr<spdlog::logger> logger;
};

struct CaptureBuffer {
  std::size_t id;
  std::vector<Entry> entries;
};

// output_mutex guards output and installed, capture_mutex guards the capture list and next id.
// Once output is set it is replaced but never reset to null, which is why callers may dereference
// it after ensure_output.
struct State {
  std::shared_mutex output_mutex;
  std::unique_ptr<Output> output;
  bool installed = false;  // by init or init_from_env, not by the lazy default

  std::mutex capture_mutex;
  std::vector<CaptureBuffer> captures;
  std::size_t next_capture_id = 1;
  // Changed while capture_mutex is held but read without it, as a cheap hint; the list itself is
  // still read under the mutex.
  std::atomic<std::size_t> active_captures{0};
};

State& state() {
  // Built on first use, so logging from another file's static initialiser finds it ready.
  static State instance;
  return instance;
}

spdlog::level::level_enum to_spdlog(Level level) {
  switch (level) {
    case Level::error:
      return spdlog::level::err;
    case Level::warn:
      return spdlog::level::warn;
    case Level::info:
      return spdlog::level::info;
    case Level::debug:
      return spdlog::level::debug;
    case Level::trace:
      return spdlog::level::trace;
    case Level::off:
      break;
  }
  return spdlog::level::off;
}

spdlog::color_mode to_spdlog(ColorStyle style) {
  switch (style) {
    case ColorStyle::always:
      return spdlog::color_mode::always;
    case ColorStyle::never:
      return spdlog::color_mode::never;
    case ColorStyle::automatic:
      break;
  }
  return spdlog::color_mode::automatic;
}

// Our level names ("WARN", not spdlog's "warning"), padded to five columns.
class LevelFlag final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    std::string_view name = "TRACE";
    switch (msg.level) {
      case spdlog::level::err:
      case spdlog::level::critical:
        name = "ERROR";
        break;
      case spdlog::level::warn:
        name = "WARN ";
        break;
      case spdlog::level::info:
        name = "INFO ";
        break;
      case spdlog::level::debug:
        name = "DEBUG";
        break;
      // Trace and any level not listed keep the initial name.
      default:
        break;
    }
    dest.append(name.data(), name.data() + name.size());
  }
  // A pattern_formatter clones its custom flags when it is itself cloned, so this must return the
  // same type.
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelFlag>(); }
};

std::unique_ptr<Output> make_output(const Filter& filter, ColorStyle style) {
  auto sink = std::make_shared<spdlog::sinks::stderr_color_sink_mt>(to_spdlog(style));
  auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc);
  // The flag has to be added before the pattern is set, since setting it compiles the pattern. The
  // opening bracket is closed by the "] " that write puts after the target.
  formatter->add_flag<LevelFlag>('*').set_pattern("[%Y-%m-%dT%H:%M:%SZ %^%*%$ %v");
  sink->set_formatter(std::move(formatter));
  auto logger = std::make_shared<spdlog::logger>("kelvanto", std::move(sink));
  // The logger lets everything through, leaving the decision to Filter alone. Flushing from trace
  // upwards keeps the last lines before a crash.
  logger->set_level(spdlog::level::trace);
  logger->flush_on(spdlog::level::trace);
  return std::make_unique<Output>(Output{filter, std::move(logger)});
}

// A variable that is set but empty counts as set and does not give the fallback. The view points
// into the environment, so use it before anything changes that variable.
std::string_view env_or(std::string_view name, std::string_view fallback) {
  const char* value = std::getenv(std::string(name).c_str());
  return value != nullptr ? std::string_view(value) : fallback;
}

// Sets up the output from the environment unless `init` already did.
void ensure_output() {
  State& s = state();
  {
    std::shared_lock lock(s.output_mutex);
    if (s.output) return;
  }
  // Built without holding the lock, so two threads may both get here; the second check under the
  // exclusive lock keeps the first result and drops the other.
  auto output = make_output(Filter::parse(env_or(kFilterVariable, kDefaultFilter)),
                            parse_color_style(env_or(kStyleVariable, "")));
  std::unique_lock lock(s.output_mutex);
  if (!s.output) s.output = std::move(output);
}

}  // namespace

void init(const Filter& filter, ColorStyle style) {
  auto output = make_output(filter, style);
  std::unique_lock lock(state().output_mutex);
  // Replaces whatever is there, including a lazy default or an earlier init.
  state().output = std::move(output);
  state().installed = true;
}

bool init_from_env(std::string_view default_filter) {
  State& s = state();
  std::unique_lock lock(s.output_mutex);
  // Tests installed rather than output: an early message may already have created the lazy
  // default, and that must not block real setup.
  if (s.installed) return false;
  const Filter filter = Filter::parse(env_or(kFilterVariable, default_filter));
  for (const std::string& directive : filter.invalid_directives()) {
    fmt::print(stderr, "warning: invalid logging spec '{}', ignoring it\n", directive);
  }
  s.output = make_output(filter, parse_color_style(env_or(kStyleVariable, "")));
  s.installed = true;
  return true;
}

bool enabled(Level level, std::string_view target) {
  if (level == Level::off) return false;
  // A live capture wants every level, so callers that test enabled before formatting must not skip
  // the message.
  if (state().active_captures.load(std::memory_order_relaxed) > 0) return true;
  ensure_output();
  std::shared_lock lock(state().output_mutex);
  return state().output->filter.allows(level, target);
}

void write(Level level, std::string_view target, std::string_view message) {
  if (level == Level::off) return;
  State& s = state();
  if (s.active_captures.load(std::memory_order_relaxed) > 0) {
    std::lock_guard lock(s.capture_mutex);
    for (CaptureBuffer& capture : s.captures) {
      capture.entries.push_back(Entry{level, std::string(target), std::string(message)});
    }
  }
  // Called before taking the shared lock, because it may need the exclusive one and the mutex is
  // not recursive.
  ensure_output();
  std::shared_lock lock(s.output_mutex);
  if (s.output->filter.allows(level, target)) {
    s.output->logger->log(to_spdlog(level), "{}] {}", target, message);
  }
}

Capture::Capture() {
  State& s = state();
  std::lock_guard lock(s.capture_mutex);
  // Ids are not reused, so erasing one capture leaves the others' lookups correct although their
  // positions shift.
  id_ = s.next_capture_id++;
  s.captures.push_back(CaptureBuffer{id_, {}});
  s.active_captures.fetch_add(1);
}

Capture::~Capture() {
  State& s = state();
  std::lock_guard lock(s.capture_mutex);
  std::erase_if(s.captures, [this](const CaptureBuffer& c) { return c.id == id_; });
  s.active_captures.fetch_sub(1);
}

std::vector<Entry> Capture::entries() const {
  State& s = state();
  std::lock_guard lock(s.capture_mutex);
  for (const CaptureBuffer& capture : s.captures) {
    if (capture.id == id_) return capture.entries;
  }
  return {};
}

std::size_t Capture::count(Level level, std::string_view target, std::string_view text) const {
  // Works on a copy, so the matching runs without capture_mutex. Level and target must be equal,
  // while text may occur anywhere in the message; empty text matches all messages.
  const auto all = entries();
  return static_cast<std::size_t>(std::ranges::count_if(all, [&](const Entry& e) {
    return e.level == level && e.target == target && e.message.find(text) != std::string::npos;
  }));
}

void Capture::clear() {
  State& s = state();
  std::lock_guard lock(s.capture_mutex);
  for (CaptureBuffer& capture : s.captures) {
    if (capture.id == id_) capture.entries.clear();
  }
}

}  // namespace kelvanto::base::log
