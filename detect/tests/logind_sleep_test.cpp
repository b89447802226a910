// logind's sleep and wake signals through the watcher, on a private message bus that stands in for the
// system bus (given by address): its owner of org.freedesktop.login1 is this test.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "kelvanto/base/temp_dir.hpp"
#include "kelvanto/detect/fake_platform.hpp"
#include "kelvanto/detect/platform.hpp"
#include "kelvanto/detect/watcher.hpp"

// Handed to posix_spawnp below, so the daemon inherits this process's environment.
extern char** environ;

namespace kelvanto::detect {
namespace {

using namespace std::chrono_literals;

// A dbus-daemon of our own, stopped by its pid.
class PrivateBus {
 public:
  // Returns only once the daemon has printed its address or its output has ended. When the pipe or
  // the spawn fails, the address stays empty, which the test asserts on before using the bus.
  explicit PrivateBus(const std::filesystem::path& dir) {
    int out[2];
    if (pipe(out) != 0) return;
    const std::string listen = "--address=unix:path=" + (dir / "bus").string();
    // --nofork keeps pid_ the daemon's own pid, and --print-address=1 writes to descriptor 1,
    // which the spawn actions below turn into the pipe.
    std::vector<std::string> args{"dbus-daemon", "--session", "--nofork", "--print-address=1", listen};
    std::vector<char*> argv;
    // The pointers lead into the strings of args, so args must stay unchanged until the spawn is
    // done.
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    if (posix_spawnp(&pid_, "dbus-daemon", &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    // The parent has to give up its write end, or the read loop would never see end of file if the
    // daemon died without printing a line.
    close(out[1]);
    // The daemon prints its address once it listens.
    char buffer[512];
    // The address can arrive in pieces, so reads are joined until a newline shows up.
    std::string line;
    for (ssize_t got;
         line.find('\n') == std::string::npos && (got = read(out[0], buffer, sizeof buffer)) > 0;)
      line.append(buffer, static_cast<std::size_t>(got));
    close(out[0]);
    address_ = line.substr(0, line.find('\n'));
  }
  ~PrivateBus() {
    // The guard matters: kill with pid -1 would signal every process this user may signal.
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    // Reaps the child, so no zombie is left and the daemon is gone when the destructor returns.
    waitpid(pid_, nullptr, 0);
  }
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  const std::string& address() const { return address_; }

 private:
  pid_t pid_ = -1;
  std::string address_;
};

TEST(LogindSleepTest, PrepareForSleepFromLogindReachesTheWatcherAsSleepThenWake) {
  // Declared before the bus and so destroyed after it, when the daemon no longer uses the socket
  // path.
  base::TempDir dir;
  PrivateBus bus(dir.path());
  ASSERT_FALSE(bus.address().empty());
  // Before anything in this process reaches for the system bus.
  ASSERT_EQ(setenv("DBUS_SYSTEM_BUS_ADDRESS", bus.address().c_str(), 1), 0);

  // logind owns its name before anyone subscribes to it.
  GError* error = nullptr;
  // A private connection of its own plays logind. The message bus flag makes it register with the
  // daemon and get a unique name, which RequestName needs.
  GDBusConnection* logind = g_dbus_connection_new_for_address_sync(
      bus.address().c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  ASSERT_NE(logind, nullptr) << (error ? error->message : "");
  GVariant* owned = g_dbus_connection_call_sync(
      logind, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", "org.freedesktop.login1", 0U), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1,
      nullptr, &error);
  ASSERT_NE(owned, nullptr) << (error ? error->message : "");
  g_variant_unref(owned);
  // Created only after the address is set and the name is owned; its sleep signals are the one
  // real part, as audio and workspace are fakes.
  auto platform = linux_platform();
  ASSERT_NE(platform.sleep_signals, nullptr);
  auto [sender, events] = base::make_channel<DetectEvent>();
  auto audio = std::make_shared<FakeAudioSystem>();
  auto shared = std::make_shared<WatcherShared>(WatcherShared{std::move(sender),
                                                              {{"ing.kelvanto.app"}, {}},
                                                              std::make_shared<std::mutex>(),
                                                              audio,
                                                              std::make_shared<FakeWorkspace>(),
                                                              platform.sleep_signals});
  auto watcher = Watcher::start(shared, 1);
  ASSERT_TRUE(watcher.has_value());

  for (const bool sleeping : {true, false}) {
    // A null destination broadcasts the signal. Its argument is true before sleep and false after
    // waking, hence the order of the loop.
    ASSERT_TRUE(g_dbus_connection_emit_signal(logind, nullptr, "/org/freedesktop/login1",
                                              "org.freedesktop.login1.Manager", "PrepareForSleep",
                                              g_variant_new("(b)", static_cast<gboolean>(sleeping)), &error));
  }
  // Emitting only queues the messages; the flush blocks until they are written out.
  ASSERT_TRUE(g_dbus_connection_flush_sync(logind, nullptr, &error));

  // The 20 s is a ceiling, not a delay. These must be the first two events in this order, so a
  // stray launch or microphone event ahead of them fails the test.
  EXPECT_EQ(events.recv_for(20s), DetectEvent(WillSleep{}));
  EXPECT_EQ(events.recv_for(20s), DetectEvent(DidWake{}));
  (*watcher)->stop();
  g_object_unref(logind);
}

}  // namespace
}  // namespace kelvanto::detect
