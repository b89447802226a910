/*
 * Checks that SettingsStore keeps the record in memory and the file on disk equal. An update runs
 * the caller's change, saves the result and returns a copy, and this must hold when commands and
 * direct updates come from several threads at once.
 */
#include "kelvanto/app/settings/settings_store.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "fake_settings_host.hpp"
#include "kelvanto/app/settings/commands.hpp"

namespace kelvanto::app::settings {
namespace {

using testing::FakeSettingsHost;
using testing::read_file;
using testing::TempDir;

TEST(SettingsStore, UpdateChangesSavesAndReturnsTheCopy) {
  TempDir dir;
  SettingsStore store(dir.path() / "settings.json", default_settings());
  const Settings copy = store.update([](Settings& s) { s.mic_device_id = "usb-1"; });
  EXPECT_EQ(copy.mic_device_id, "usb-1");
  EXPECT_EQ(store.snapshot(), copy);
  EXPECT_EQ(*Settings::deserialize(read_file(store.path())), copy);
}

TEST(SettingsStore, ConcurrentSettersLeaveTheFinalRecordOnDisk) {
  TempDir dir;
  FakeSettingsHost host(dir.path());
  constexpr int kThreads = 12;
  constexpr int kCalls = 60;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&host, t] {
      for (int i = 0; i < kCalls; ++i) {
        // Since kCalls is 60, the remainder is just i, and the value runs from 0.3 to 0.89, inside
        // both setters' ranges. For t = 3 and i = 25, 205 % 60 is 25, giving 0.55.
        const float value = 0.3F + static_cast<float>((t * kCalls + i) % 60) / 100.0F;
        switch ((t + i) % 4) {
          case 0:
            (void)find_settings_command("set_overlap_near")(&host, {{"value", value}});
            break;
          case 1:
            (void)find_settings_command("set_detection_enabled")(&host, {{"enabled", i % 2 == 0}});
            break;
          case 2:
            (void)find_settings_command("set_cluster_threshold")(&host, {{"value", value}});
            break;
          default:
            host.settings_store().update([&](Settings& s) {
              s.meeting_end_prompt_timeout_ms = static_cast<std::uint64_t>(t * 1000 + i);
            });
            break;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();

  auto on_disk = Settings::deserialize(read_file(host.settings_store().path()));
  ASSERT_TRUE(on_disk) << on_disk.error();
  // Fails if an older record reaches the disk after a newer one, as could happen were saves not
  // ordered like the changes.
  EXPECT_EQ(*on_disk, host.settings_store().snapshot());
  EXPECT_FALSE(std::filesystem::exists(settings_temp_path(host.settings_store().path())));
}

}  // namespace
}  // namespace kelvanto::app::settings
