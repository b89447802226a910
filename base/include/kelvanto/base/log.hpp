#pragma once

#include <fmt/format.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelvanto::base::log {

// Most severe first; a filter at a level lets that level and every more severe one through.
enum class Level { off, error, warn, info, debug, trace };

std::string_view level_name(Level level);                 // "ERROR", "WARN", "INFO", "DEBUG", "TRACE", "OFF"
std::optional<Level> parse_level(std::string_view text);  // case-insensitive, "warning" too

inline constexpr std::string_view kDefaultFilter = "info,kelvanto=debug";
inline constexpr std::string_view kFilterVariable = "KELVANTO_LOG";
inline constexpr std::string_view kStyleVariable = "KELVANTO_LOG_STYLE";

// "level,target=level,…": a bare level sets the default; a bare target enables all of its
// levels. A directive covers every target that begins with its name, so "kelvanto" covers
// "kelvanto", "kelvanto::audio" and "kelvanto_vault::index"; the longest matching name decides.
// Unreadable directives are ignored (and listed in `invalid_directives`).
class Filter {
 public:
  static Filter parse(std::string_view spec);

  Level level_for(std::string_view target) const;
  bool allows(Level level, std::string_view target) const;

  Level default_level() const { return default_level_; }
  const std::vector<std::pair<std::string, Level>>& directives() const { return directives_; }
  const std::vector<std::string>& invalid_directives() const { return invalid_; }

 private:
  Level default_level_ = Level::error;
  std::vector<std::pair<std::string, Level>> directives_;
  std::vector<std::string> invalid_;
};

enum class ColorStyle { automatic, always, never };
// "always", "never"; anything else means colour only when standard error is a terminal.
ColorStyle parse_color_style(std::string_view text);

// Installs the stderr logger, replacing any earlier one. Without any installed logger, the first
// record sets one up from the environment with the default filter.
void init(const Filter& filter, ColorStyle style);
// Installs the logger once: the filter from KELVANTO_LOG (else `default_filter`; "" shows errors
// only), the style from KELVANTO_LOG_STYLE. Each unreadable directive is reported on stderr as
// "warning: invalid logging spec '…', ignoring it". Returns false, changing nothing, when a logger
// was already installed.
bool init_from_env(std::string_view default_filter = kDefaultFilter);

bool enabled(Level level, std::string_view target);
void write(Level level, std::string_view target, std::string_view message);

template <typename... Args>
void log(Level level, std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  if (enabled(level, target)) write(level, target, fmt::format(format, std::forward<Args>(args)...));
}
template <typename... Args>
void error(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  log(Level::error, target, format, std::forward<Args>(args)...);
}
template <typename... Args>
void warn(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  log(Level::warn, target, format, std::forward<Args>(args)...);
}
template <typename... Args>
void info(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  log(Level::info, target, format, std::forward<Args>(args)...);
}
template <typename... Args>
void debug(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  log(Level::debug, target, format, std::forward<Args>(args)...);
}
template <typename... Args>
void trace(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  log(Level::trace, target, format, std::forward<Args>(args)...);
}

struct Entry {
  Level level;
  std::string target;
  std::string message;

  friend bool operator==(const Entry&, const Entry&) = default;
};

// For tests: while alive, every record of every level is also kept in memory, whatever the
// filter says. Captures may nest; each sees the records written during its own lifetime.
class Capture {
 public:
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  std::vector<Entry> entries() const;
  // Records at `level` for exactly `target` whose message contains `text`.
  std::size_t count(Level level, std::string_view target, std::string_view text = {}) const;
  bool contains(Level level, std::string_view target, std::string_view text = {}) const {
    return count(level, target, text) > 0;
  }
  void clear();

 private:
  std::size_t id_;
};

}  // namespace kelvanto::base::log
