/*
 * Checks how a managed policy is put together from a JSON file named by an environment variable
 * and from forced preferences, which are either faked in memory or read from a JSON file per
 * domain. The two sources are combined flag by flag with a logical or, and input that cannot be
 * understood counts as on. Both fixtures work in their own temporary folder, while the environment
 * variable belongs to the whole process and is cleared around each policy test.
 */
#include "kelvanto/platform/managed_policy.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "kelvanto/base/temp_dir.hpp"

namespace kelvanto::platform {
namespace {

namespace fs = std::filesystem;

using base::TempDir;

void write_file(const fs::path& path, std::string_view text) {
  FILE* file = std::fopen(path.c_str(), "wb");
  ASSERT_NE(file, nullptr);
  std::fwrite(text.data(), 1, text.size(), file);
  std::fclose(file);
}

// Field order, as the cases below show: agent read-only, BYOK disabled, calendar disabled.
constexpr ManagedPolicy kNone{false, false, false};
constexpr ManagedPolicy kAll{true, true, true};

class ManagedPolicyTest : public ::testing::Test {
 protected:
  void SetUp() override { ::unsetenv("KELVANTO_MANAGED_POLICY_FILE"); }
  void TearDown() override { ::unsetenv("KELVANTO_MANAGED_POLICY_FILE"); }

  // Leaves the variable set after returning, so a later load_managed_policy in the same test reads
  // the same path again.
  ManagedPolicy with_file(std::string_view text) {
    write_file(dir.path() / "policy.json", text);
    ::setenv("KELVANTO_MANAGED_POLICY_FILE", (dir.path() / "policy.json").c_str(), 1);
    return load_managed_policy(preferences);
  }

  TempDir dir;
  FakeManagedPreferences preferences;
};

TEST_F(ManagedPolicyTest, NothingSetMeansNothingForced) {
  EXPECT_EQ(load_managed_policy(preferences), kNone);
}

TEST_F(ManagedPolicyTest, PolicyFileTable) {
  struct Case {
    const char* text;
    ManagedPolicy expected;
  };
  // A missing key reads as false, but a null value, an unknown or wrongly cased key, or a repeated
  // key turns all three flags on, even where every value given is false.
  const Case cases[] = {
      {"{}", kNone},
      {" {\"disable_byok\": true}\n", {false, true, false}},
      {R"({"force_agent_read_only": true, "disable_byok": false, "disable_calendar_integration": true})",
       {true, false, true}},
      {R"({"force_agent_read_only": false, "disable_byok": false, "disable_calendar_integration": false})",
       kNone},
      // Anything that leaves the administrator's intent unclear switches everything on.
      {"", kAll},
      {"   ", kAll},
      {"[]", kAll},
      {"null", kAll},
      {R"({"force_agent_read_only": null})", kAll},
      {R"({"disable_byok": "true"})", kAll},
      {R"({"disable_byok": 1})", kAll},
      {R"({"disable_byok": false, "disable_byok": false})", kAll},
      {R"({"force_agent_read_only": false, "disable_byok": false, "disable_calendar_integration": false, "x": false})",
       kAll},
      {R"({"Disable_byok": false})", kAll},
      {R"({"disable_byok": false} {})", kAll},
      {R"({"disable_byok": false)", kAll},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(with_file(c.text), c.expected);
    // The parser alone must agree with the full load, because no preference is forced in this
    // test.
    EXPECT_EQ(parse_policy_file(c.text), c.expected);
  }
}

TEST_F(ManagedPolicyTest, UnreadablePolicyFileFailsClosed) {
  ::setenv("KELVANTO_MANAGED_POLICY_FILE", (dir.path() / "absent.json").c_str(), 1);
  EXPECT_EQ(load_managed_policy(preferences), kAll);
  ::setenv("KELVANTO_MANAGED_POLICY_FILE", dir.path().c_str(), 1);
  EXPECT_EQ(load_managed_policy(preferences), kAll);
  ::setenv("KELVANTO_MANAGED_POLICY_FILE", "", 1);
  EXPECT_EQ(load_managed_policy(preferences), kAll);
}

TEST_F(ManagedPolicyTest, ForcedPreferencesCombineWithTheFile) {
  preferences.force("DisableBYOK", true);
  EXPECT_EQ(load_managed_policy(preferences), (ManagedPolicy{false, true, false}));

  // Forced but not a valid boolean counts as on; only a forced, valid false is off.
  preferences.force("ForceMcpReadOnly", std::nullopt);
  preferences.force("DisableCalendarIntegration", false);
  EXPECT_EQ(load_managed_policy(preferences), (ManagedPolicy{true, true, false}));

  // Neither source can switch off what the other switches on.
  EXPECT_EQ(with_file(R"({"disable_calendar_integration": true, "disable_byok": false})"), kAll);
  EXPECT_TRUE(managed_preference_forced(preferences, "DisableBYOK"));
  // True means forced on, so a key forced to false gives the same answer as one never set.
  EXPECT_FALSE(managed_preference_forced(preferences, "DisableCalendarIntegration"));
  EXPECT_FALSE(managed_preference_forced(preferences, "Unset"));
}

TEST_F(ManagedPolicyTest, EachCallReadsTheFileAfresh) {
  EXPECT_EQ(with_file(R"({"disable_byok": true})"), (ManagedPolicy{false, true, false}));
  write_file(dir.path() / "policy.json", "{}");
  EXPECT_EQ(load_managed_policy(preferences), kNone);
}

class FilePreferences : public ::testing::Test {
 protected:
  ForcedPreference read(std::string_view key) const {
    return FileManagedPreferences(dir.path(), ::getuid()).read(kPreferenceDomain, key);
  }
  // Writing to an existing file keeps its mode, so the chmod also undoes a looser mode set earlier
  // in a test.
  void write_domain(std::string_view text) const {
    write_file(dir.path() / (std::string(kPreferenceDomain) + ".json"), text);
    ::chmod((dir.path() / (std::string(kPreferenceDomain) + ".json")).c_str(), 0644);
  }
  TempDir dir;
};

TEST_F(FilePreferences, AbsentFileForcesNothing) {
  EXPECT_FALSE(read("DisableBYOK").forced);
}

TEST_F(FilePreferences, KeysPresentAreForced) {
  write_domain(R"({"DisableBYOK": true, "ForceMcpReadOnly": false, "DisableCalendarIntegration": "yes"})");
  EXPECT_TRUE(read("DisableBYOK").forced);
  EXPECT_EQ(read("DisableBYOK").value, true);
  EXPECT_EQ(read("ForceMcpReadOnly").value, false);
  EXPECT_TRUE(read("DisableCalendarIntegration").forced);
  // The optional is empty here, because the key is present but its string is no boolean;
  // ForceMcpReadOnly above holds a real false.
  EXPECT_FALSE(read("DisableCalendarIntegration").value);
  EXPECT_FALSE(read("Other").forced);

  const FileManagedPreferences preferences(dir.path(), ::getuid());
  EXPECT_EQ(load_managed_policy(preferences), (ManagedPolicy{false, true, true}));
}

TEST_F(FilePreferences, UntrustworthyFileForcesEverything) {
  for (const char* text : {"{", "[true]", R"({"DisableBYOK": false, "DisableBYOK": false})"}) {
    SCOPED_TRACE(text);
    write_domain(text);
    // A rejected file reports the key as forced but without a value, which load_managed_policy
    // counts as on.
    EXPECT_TRUE(read("DisableBYOK").forced);
    EXPECT_FALSE(read("DisableBYOK").value);
  }
  write_domain("{}");
  ::chmod((dir.path() / (std::string(kPreferenceDomain) + ".json")).c_str(), 0666);
  // The content alone would force nothing; the world-writable mode is what gets the file rejected.
  EXPECT_TRUE(read("DisableBYOK").forced);
  EXPECT_FALSE(read("DisableBYOK").value);

  write_domain("{}");
  // write_domain has restored mode 0644, so the mismatched owner is the sole reason for rejection.
  const FileManagedPreferences other_owner(dir.path(), ::getuid() + 1);
  EXPECT_TRUE(other_owner.read(kPreferenceDomain, "DisableBYOK").forced);
  // An absent file forces nothing, so this result shows that the domain name itself is refused.
  EXPECT_TRUE(FileManagedPreferences(dir.path(), ::getuid()).read("../escape", "DisableBYOK").forced);
}

}  // namespace
}  // namespace kelvanto::platform
