/*
 * Parses a comma-separated filter such as "info,db=debug" and decides which messages pass. Parsing
 * yields a default level, a list of target prefixes with levels, and the directives it could not
 * read, which are kept for the caller to report instead of failing the parse. A lookup then takes
 * the longest matching prefix, falling back to the default.
 */
#include <algorithm>
#include <cctype>

#include "kelvanto/base/log.hpp"

namespace kelvanto::base::log {
namespace {

std::string_view trim_ascii(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return text;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  // Ranges of different length compare unequal, so "warn" does not match "warning".
  return std::ranges::equal(a, b, [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::off:
      return "OFF";
    case Level::error:
      return "ERROR";
    case Level::warn:
      return "WARN";
    case Level::info:
      return "INFO";
    case Level::debug:
      return "DEBUG";
    case Level::trace:
      return "TRACE";
  }
  return "OFF";
}

std::optional<Level> parse_level(std::string_view text) {
  static constexpr std::pair<std::string_view, Level> kNames[] = {
      {"off", Level::off},   {"error", Level::error}, {"warn", Level::warn},   {"warning", Level::warn},
      {"info", Level::info}, {"debug", Level::debug}, {"trace", Level::trace},
  };
  for (const auto& [name, level] : kNames) {
    if (equals_ignoring_case(text, name)) return level;
  }
  return std::nullopt;
}

Filter Filter::parse(std::string_view spec) {
  Filter filter;
  std::optional<Level> default_level;
  while (!spec.empty()) {
    const auto comma = spec.find(',');
    const std::string_view directive = trim_ascii(spec.substr(0, comma));
    // npos marks the last directive; emptying spec ends the loop, where npos + 1 would wrap to 0
    // and repeat it forever.
    spec = comma == std::string_view::npos ? std::string_view{} : spec.substr(comma + 1);
    if (directive.empty()) continue;

    const auto equals = directive.find('=');
    if (equals == std::string_view::npos) {
      if (auto level = parse_level(directive)) {
        // With several bare levels the last one wins.
        default_level = *level;
      } else {
        // A bare word that is no level is taken as a target shown in full, so a misspelt "inof"
        // becomes a target and is not listed as invalid.
        filter.directives_.emplace_back(std::string(directive), Level::trace);
      }
      continue;
    }
    const std::string_view name = trim_ascii(directive.substr(0, equals));
    const auto level = parse_level(trim_ascii(directive.substr(equals + 1)));
    if (name.empty() || !level) {
      filter.invalid_.emplace_back(directive);
      continue;
    }
    filter.directives_.emplace_back(std::string(name), *level);
  }
  // Naming only some targets silences the rest; an empty filter still shows errors.
  filter.default_level_ = default_level.value_or(filter.directives_.empty() ? Level::error : Level::off);
  return filter;
}

Level Filter::level_for(std::string_view target) const {
  Level level = default_level_;
  std::size_t best = 0;
  bool matched = false;
  for (const auto& [name, directive_level] : directives_) {
    // Prefixes are compared as plain text, so "net" also covers "network". The longest match wins
    // and >= lets a later directive override an equal one: with "db=info,db.pool=off", target
    // "db.pool.x" gets off, "db.query" gets info.
    if (target.starts_with(name) && (!matched || name.size() >= best)) {
      level = directive_level;
      best = name.size();
      matched = true;
    }
  }
  return level;
}

bool Filter::allows(Level level, std::string_view target) const {
  // Relies on Level being ordered from off through error up to trace, so a limit of info admits
  // error, warn and info.
  return level != Level::off && level <= level_for(target);
}

ColorStyle parse_color_style(std::string_view text) {
  // Matches exact lower case, unlike level names; other text, empty included, means automatic.
  if (text == "always") return ColorStyle::always;
  if (text == "never") return ColorStyle::never;
  return ColorStyle::automatic;
}

}  // namespace kelvanto::base::log
