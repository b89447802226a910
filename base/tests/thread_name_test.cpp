/*
 * Checks that a thread's full name is registered while the operating system gets a shortened one,
 * and that the registration ends with the thread.
 */
#include "kelvanto/base/thread_name.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

namespace kelvanto::base {
namespace {

TEST(ThreadName, OsNameIsCutAtFifteenBytesOnACharacterBoundary) {
  EXPECT_EQ(os_thread_name("short"), "short");
  EXPECT_EQ(os_thread_name("kelvanto-transcriber"), "kelvanto-transc");
  // "ü" is two bytes at offsets 14-15: cutting at 15 would split it.
  EXPECT_EQ(os_thread_name("abcdefghijklmn\u00FCxyz"), "abcdefghijklmn");
}

TEST(ThreadName, FullNameIsRegisteredWhileTheThreadLives) {
  const std::string full = "kelvanto-meeting-detector";
  std::string os_name;
  std::string seen_full;
  pid_t tid = 0;
  std::thread worker([&] {
    set_current_thread_name(full);
    tid = gettid();
    // Linux thread names hold at most 15 bytes plus the terminating zero, hence 16.
    char buffer[16] = {};
    pthread_getname_np(pthread_self(), buffer, sizeof buffer);
    os_name = buffer;
    seen_full = current_thread_name();
    const auto all = registered_thread_names();
    EXPECT_NE(std::find(all.begin(), all.end(), full), all.end());
  });
  // The worker writes the locals above through references, so they may be read only after the
  // join; the join also ensures that the thread has ended before its registration is looked up.
  worker.join();
  EXPECT_EQ(os_name, "kelvanto-meetin");
  EXPECT_EQ(seen_full, full);
  EXPECT_EQ(registered_thread_name(tid), std::nullopt);  // gone with its thread
}

}  // namespace
}  // namespace kelvanto::base
