/*
 * Exercises the logging filter, the in-memory capture and the stderr output. A spec string is
 * parsed into a Filter, which gives each target its level; init then installs that filter for the
 * whole process. Messages logged while a Capture is alive are recorded there whether or not the
 * filter would print them. Tests that depend on the installed filter call init themselves, and the
 * one about first installation runs in a child process.
 */
#include "kelvanto/base/log.hpp"

#include <gtest/gtest.h>

namespace kelvanto::base::log {
namespace {

TEST(LogFilter, ParsesDefaultLevelAndTargets) {
  const Filter filter = Filter::parse("info,kelvanto=debug");
  EXPECT_EQ(filter.default_level(), Level::info);
  ASSERT_EQ(filter.directives().size(), 1u);
  EXPECT_EQ(filter.directives()[0], (std::pair<std::string, Level>{"kelvanto", Level::debug}));

  // Spaces are trimmed, level names ignore case and empty items between commas vanish. A bare word
  // that names no level, such as justatarget, becomes a target at trace.
  const Filter odd = Filter::parse(" WARN , a::b = Trace ,, bogus=loud, =info, justatarget, off ");
  EXPECT_EQ(odd.default_level(), Level::off);  // the last bare level wins
  EXPECT_EQ(odd.level_for("a::b"), Level::trace);
  EXPECT_EQ(odd.level_for("bogus"), Level::off);  // unreadable directive ignored
  EXPECT_EQ(odd.level_for("justatarget"), Level::trace);
  // Refused items are kept in the order of the spec so that they can be reported. "=info" has no
  // target and is refused, not read as a bare level.
  EXPECT_EQ(odd.invalid_directives(), (std::vector<std::string>{"bogus=loud", "=info"}));
}

TEST(LogFilter, DirectiveCoversEveryTargetBeginningWithItsName) {
  // The longer kelvanto_vault::index stands before the shorter kelvanto_vault on purpose: if the
  // last match won, the index would come out as trace, not error.
  const Filter filter = Filter::parse("info,kelvanto=debug,kelvanto_vault::index=error,kelvanto_vault=trace");
  struct Case {
    const char* target;
    Level level;
  };
  const Case cases[] = {
      {"kelvanto", Level::debug},
      {"kelvanto::audio", Level::debug},
      {"kelvanto_lib::settings", Level::debug},  // all of the program's own modules
      {"kelvanto_vault", Level::trace},
      {"kelvanto_vault::vault", Level::trace},
      {"kelvanto_vault::index", Level::error},  // the longest match decides
      {"kelvanto_vault::index::fts", Level::error},
      {"Kelvanto", Level::info},
      {"other", Level::info},
  };
  // Matching is by plain leading text and is case-sensitive: kelvanto also covers kelvanto_lib
  // without a "::" between them, while Kelvanto falls back to info.
  for (const auto& [target, level] : cases) EXPECT_EQ(filter.level_for(target), level) << target;

  EXPECT_TRUE(filter.allows(Level::warn, "other"));
  EXPECT_TRUE(filter.allows(Level::info, "other"));
  EXPECT_FALSE(filter.allows(Level::debug, "other"));
  EXPECT_FALSE(filter.allows(Level::warn, "kelvanto_vault::index"));
  // Off is a threshold, not a message level, so it is refused even for a target set to debug.
  EXPECT_FALSE(filter.allows(Level::off, "kelvanto"));
}

TEST(LogFilter, DefaultsWhenNothingIsSaid) {
  EXPECT_EQ(Filter::parse("").default_level(), Level::error);
  // Naming a target without a bare level turns the other targets off, whereas an empty spec leaves
  // them at error.
  EXPECT_EQ(Filter::parse("kelvanto=info").level_for("elsewhere"), Level::off);
  EXPECT_EQ(Filter::parse("debug").level_for("anything"), Level::debug);
}

TEST(LogFilter, LevelAndStyleNames) {
  EXPECT_EQ(parse_level("Warning"), Level::warn);
  EXPECT_EQ(parse_level("loud"), std::nullopt);
  EXPECT_EQ(level_name(Level::warn), "WARN");
  EXPECT_EQ(parse_color_style("always"), ColorStyle::always);
  EXPECT_EQ(parse_color_style("never"), ColorStyle::never);
  EXPECT_EQ(parse_color_style("auto"), ColorStyle::automatic);
  // An unknown style falls back to automatic, unlike an unknown level, which yields nullopt.
  EXPECT_EQ(parse_color_style("sometimes"), ColorStyle::automatic);
}

TEST(LogCapture, RecordsEveryLevelWithTargetAndFormattedText) {
  // The filter is set to error so that the recorded warn and debug entries prove the capture does
  // not depend on it.
  init(Filter::parse("error"), ColorStyle::never);
  Capture capture;
  warn("kelvanto_vault::vault", "skipping {}: {}", "a.md", 42);
  debug("kelvanto_lib::settings", "loaded");
  log(Level::error, "kelvanto_lib", "plain");

  EXPECT_EQ(capture.entries(), (std::vector<Entry>{
                                   {Level::warn, "kelvanto_vault::vault", "skipping a.md: 42"},
                                   {Level::debug, "kelvanto_lib::settings", "loaded"},
                                   {Level::error, "kelvanto_lib", "plain"},
                               }));
  // The last argument is searched for within the message, while the target must match in full.
  EXPECT_TRUE(capture.contains(Level::warn, "kelvanto_vault::vault", "a.md"));
  EXPECT_FALSE(capture.contains(Level::warn, "kelvanto_vault", "a.md"));  // exact target
  EXPECT_EQ(capture.count(Level::debug, "kelvanto_lib::settings"), 1u);
  capture.clear();
  EXPECT_TRUE(capture.entries().empty());
}

TEST(LogCapture, NestedCapturesSeeOnlyTheirOwnLifetime) {
  Capture outer;
  info("t", "one");
  {
    // The inner capture does not take messages away from the outer one: "two" reaches both, and
    // the outer ends with three entries.
    Capture inner;
    info("t", "two");
    EXPECT_EQ(inner.entries().size(), 1u);
  }
  info("t", "three");
  EXPECT_EQ(outer.entries().size(), 3u);
}

TEST(LogOutput, WritesTheTargetAndLevelToStderr) {
  // Without this call an error filter installed earlier in the process would hide the warning
  // expected below.
  init(Filter::parse("info"), ColorStyle::never);
  ::testing::internal::CaptureStderr();
  warn("kelvanto_vault::index", "disk {}", "full");
  debug("kelvanto_vault::index", "hidden");
  const std::string out = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(out.find(" WARN  kelvanto_vault::index] disk full\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("hidden"), std::string::npos) << out;
  EXPECT_EQ(out.front(), '[');
}

TEST(LogOutput, InstallsOnceFromTheEnvironmentAndReportsBadDirectives) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // the child starts with no logger installed
  // The environment is changed in the child alone. It exits with 0 only if the first call installs
  // the logger and the second reports that one was already there; its stderr must then show the
  // bad directive before the message.
  EXPECT_EXIT(
      {
        ::setenv("KELVANTO_LOG", "info,kelvanto_vault=loud", 1);
        ::setenv("KELVANTO_LOG_STYLE", "never", 1);
        const bool first = init_from_env();
        const bool second = init_from_env();
        warn("kelvanto_lib", "visible");
        std::exit(first && !second ? 0 : 1);
      },
      ::testing::ExitedWithCode(0),
      "warning: invalid logging spec 'kelvanto_vault=loud', ignoring it\n.* WARN  kelvanto_lib\\] visible");
}

}  // namespace
}  // namespace kelvanto::base::log
