/*
 * Picks the detection platform from the environment and runs the detection loop on a thread of its
 * own, owned by the handle together with its stop flag.
 */
#include <cstdlib>
#include <system_error>
#include <thread>

#include "kelvanto/app/detection/detection_loop.hpp"
#include "kelvanto/base/log.hpp"
#include "kelvanto/base/thread_name.hpp"

namespace kelvanto::app {

detect::DetectPlatform detection_platform_from_env() {
  // An empty variable counts as unset. A script that cannot be used gives the quiet platform, not
  // the real one, so a faulty test setup does not fall through to the machine's own meetings.
  if (const char* script = std::getenv(std::string(detect::kTestDetectionVariable).c_str());
      script && *script) {
    auto platform = detect::scripted_platform(script);
    if (platform) return std::move(*platform);
    base::log::error("kelvanto_lib::detection", "{} unusable: {}", detect::kTestDetectionVariable,
                     platform.error());
    return detect::quiet_platform();
  }
  // A test program on scripted audio devices must not find the machine's own meetings.
  if (const char* audio = std::getenv("KELVANTO_TEST_AUDIO"); audio && *audio)
    return detect::quiet_platform();
  return detect::linux_platform();
}

void start_detection(const shell::AppHandle& app, const std::shared_ptr<settings::SettingsStore>& settings,
                     DetectionHandle& handle) {
  try {
    // The app is captured weakly so that this thread does not keep it alive, while the copied
    // pointer does keep the settings store.
    handle.thread.adopt(std::thread([app = app.weak(), settings, state = handle.state,
                                     lock = handle.start_lock, stop = handle.thread.stop_flag()] {
      base::set_current_thread_name("kelvanto-detection");
      auto platform = detection_platform_from_env();
      const DetectionContext context{app, settings, state, lock, platform.workspace};
      run_detection_loop(context, platform, *stop);
    }));
  } catch (const std::system_error& e) {
    base::log::error("kelvanto_lib::detection", "detection thread not started: {}", e.what());
  }
}

}  // namespace kelvanto::app
