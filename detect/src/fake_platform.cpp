/*
 * Stands in for the sound server, the process list and the accessibility tree, with values set by
 * a test or read from a JSON script. `scripted_platform` fills the fakes once; from then on the
 * timeline plays by the steady clock, so repeated calls to `processes` can give different answers.
 * Audio and workspace state sits behind a mutex. A second lock is held while the running listener
 * is called, and where both are needed it is taken first.
 */
#include "kelvanto/detect/fake_platform.hpp"

#include <fstream>
#include <sstream>

namespace kelvanto::detect {

std::expected<std::vector<AudioProcess>, AudioStatus> FakeAudioSystem::processes() {
  std::function<void()> hook;
  {
    // The hook is copied under the lock and run without it, so it may call this object's setters;
    // the scan below then sees what it changed.
    std::lock_guard lock(mutex_);
    hook = scan_hook_;
  }
  if (hook) hook();
  std::lock_guard lock(mutex_);
  ++scans_;
  if (timeline_.empty()) return scan_;
  const auto elapsed = std::chrono::steady_clock::now() - timeline_start_;
  const TimedScan* current = nullptr;
  // The last entry in list order whose time has come wins, so entries are expected in ascending
  // time. With entries at 0, 1000 and 3000 ms, a call after 1500 ms returns the one for 1000.
  // Before the first entry is due, the answer is a successful scan with no processes.
  for (const auto& entry : timeline_) {
    if (entry.at <= elapsed) current = &entry;
  }
  return current ? current->scan : Scan(std::vector<AudioProcess>{});
}

std::expected<DeviceId, AudioStatus> FakeAudioSystem::default_input_device() {
  std::lock_guard lock(mutex_);
  return default_input_;
}

std::expected<bool, AudioStatus> FakeAudioSystem::device_running(DeviceId) {
  std::lock_guard lock(mutex_);
  return running_;
}

// A non-zero scripted status refuses the registration and leaves an earlier listener in place. On
// success the new listener replaces the old one.
AudioStatus FakeAudioSystem::add_running_listener(DeviceId device, RunningListener listener) {
  std::lock_guard lock(mutex_);
  if (listener_status_ != 0) return listener_status_;
  watched_ = device;
  listener_ = std::move(listener);
  return 0;
}

// Taking `listener_call_` first waits for a call in progress on another thread, so once this
// returns the old listener is not running and will not be called again.
void FakeAudioSystem::remove_running_listener() {
  std::lock_guard call(listener_call_);
  std::lock_guard lock(mutex_);
  listener_ = nullptr;
  watched_.reset();
}

// The timeline is dropped because `processes` prefers it over a fixed scan; without that the new
// scan would stay hidden.
void FakeAudioSystem::set_processes(Scan scan) {
  std::lock_guard lock(mutex_);
  scan_ = std::move(scan);
  timeline_.clear();
}

// Entry times count from this call, so setting a timeline again replays it from zero.
void FakeAudioSystem::set_timeline(std::vector<TimedScan> timeline) {
  std::lock_guard lock(mutex_);
  timeline_ = std::move(timeline);
  timeline_start_ = std::chrono::steady_clock::now();
}

void FakeAudioSystem::set_default_input(std::expected<DeviceId, AudioStatus> device) {
  std::lock_guard lock(mutex_);
  default_input_ = device;
}

void FakeAudioSystem::set_running(std::expected<bool, AudioStatus> running) {
  std::lock_guard lock(mutex_);
  running_ = running;
}

void FakeAudioSystem::set_listener_status(AudioStatus status) {
  std::lock_guard lock(mutex_);
  listener_status_ = status;
}

void FakeAudioSystem::set_scan_hook(std::function<void()> hook) {
  std::lock_guard lock(mutex_);
  scan_hook_ = std::move(hook);
}

// Calls the listener as the sound server would, and tells whether there was one to call.
// `listener_call_` stays held through the call to keep removal waiting, while `mutex_` is released
// first so that the listener can query this object.
bool FakeAudioSystem::fire_listener() {
  std::lock_guard call(listener_call_);
  RunningListener listener;
  DeviceId device = 0;
  {
    std::lock_guard lock(mutex_);
    if (!listener_ || !watched_) return false;
    listener = listener_;
    device = *watched_;
  }
  listener(device);
  return true;
}

bool FakeAudioSystem::has_listener() const {
  std::lock_guard lock(mutex_);
  return static_cast<bool>(listener_);
}

std::optional<DeviceId> FakeAudioSystem::watched_device() const {
  std::lock_guard lock(mutex_);
  return watched_;
}

std::size_t FakeAudioSystem::scan_count() const {
  std::lock_guard lock(mutex_);
  return scans_;
}

std::vector<RunningApp> FakeWorkspace::running_applications() {
  std::lock_guard lock(mutex_);
  std::vector<RunningApp> apps;
  for (const auto& app : apps_) apps.push_back({app.bundle_id, app.pid});
  return apps;
}

std::optional<std::string> FakeWorkspace::bundle_id_for_pid(std::int32_t pid) {
  if (pid < 1) return std::nullopt;
  std::lock_guard lock(mutex_);
  for (const auto& app : apps_) {
    if (app.pid == pid) return app.bundle_id;
  }
  return std::nullopt;
}

std::optional<std::string> FakeWorkspace::localized_name(std::string_view bundle_id) {
  std::lock_guard lock(mutex_);
  for (const auto& app : apps_) {
    if (app.bundle_id == bundle_id) return app.name;
  }
  return std::nullopt;
}

// Hands over the queued launches and leaves the queue empty, so each is delivered once. Launches
// pushed before the first call are delivered too; no baseline is taken here.
std::vector<RunningApp> FakeWorkspace::launched_since_last_call() {
  std::lock_guard lock(mutex_);
  return std::exchange(launches_, {});
}

void FakeWorkspace::set_apps(std::vector<FakeApp> apps) {
  std::lock_guard lock(mutex_);
  apps_ = std::move(apps);
}

void FakeWorkspace::push_launch(RunningApp app) {
  std::lock_guard lock(mutex_);
  launches_.push_back(std::move(app));
}

std::optional<std::string> FakeElement::string_attribute(std::string_view name) {
  const auto it = strings.find(name);
  if (it == strings.end()) return std::nullopt;
  return it->second;
}

std::shared_ptr<AxElement> FakeElement::element_attribute(std::string_view name) {
  const auto it = elements.find(name);
  return it == elements.end() ? nullptr : it->second;
}

std::optional<std::vector<std::shared_ptr<AxElement>>> FakeElement::list_attribute(std::string_view name) {
  const auto it = lists.find(name);
  if (it == lists.end()) return std::nullopt;
  return it->second;
}

std::shared_ptr<AxElement> FakeAccessibility::application(std::int32_t pid) {
  const auto it = applications.find(pid);
  return it == applications.end() ? nullptr : it->second;
}

// Builds the element tree recursively. A value that is not an object gives an element without
// attributes, and a key that is absent or of the wrong type leaves its attribute unset, which
// readers see as none.
std::shared_ptr<FakeElement> fake_element_from_json(const nlohmann::json& value) {
  auto element = std::make_shared<FakeElement>();
  if (!value.is_object()) return element;
  const auto text = [&](const char* key, const char* attribute) {
    if (const auto it = value.find(key); it != value.end() && it->is_string())
      element->strings[attribute] = it->get<std::string>();
  };
  text("title", "AXTitle");
  text("role", "AXRole");
  if (const auto it = value.find("menu_bar"); it != value.end() && it->is_object())
    element->elements["AXMenuBar"] = fake_element_from_json(*it);
  // An absent key and an empty array differ: the first leaves the list attribute missing, the
  // second makes it present and empty. A null entry becomes a null element, so a script can
  // produce the gaps that callers must skip.
  const auto list = [&](const char* key, const char* attribute) {
    const auto it = value.find(key);
    if (it == value.end() || !it->is_array()) return;
    auto& entries = element->lists[attribute];
    for (const auto& entry : *it)
      entries.push_back(entry.is_null() ? nullptr : fake_element_from_json(entry));
  };
  list("children", "AXChildren");
  list("windows", "AXWindows");
  return element;
}

namespace {

// Fields of the wrong type keep the defaults of `AudioProcess`; only a value that is not an object
// is dropped as a whole.
std::optional<AudioProcess> process_from_json(const nlohmann::json& value) {
  if (!value.is_object()) return std::nullopt;
  AudioProcess process;
  if (value.contains("input") && value["input"].is_boolean())
    process.running_input = value["input"].get<bool>();
  if (value.contains("output") && value["output"].is_boolean())
    process.running_output = value["output"].get<bool>();
  if (value.contains("pid") && value["pid"].is_number_integer())
    process.pid = value["pid"].get<std::int32_t>();
  if (value.contains("bundle_id") && value["bundle_id"].is_string())
    process.bundle_id = value["bundle_id"].get<std::string>();
  return process;
}

}  // namespace

// {"trusted": bool,
//  "apps": [{"bundle_id", "pid", "name", "ax": element}],
//  "timeline": [{"at_ms": n, "processes": [{"pid", "bundle_id", "input", "output"}] | "error": status}],
//  "default_input_error": status}
std::expected<DetectPlatform, std::string> scripted_platform(const std::filesystem::path& script) {
  std::ifstream in(script, std::ios::binary);
  if (!in) return std::unexpected("cannot read " + script.string());
  std::ostringstream text;
  text << in.rdbuf();
  // With exceptions off, a syntax error yields a discarded value. That is not an object either, so
  // broken JSON and a top-level array end in the same error below.
  const auto doc = nlohmann::json::parse(text.str(), nullptr, false);
  if (!doc.is_object()) return std::unexpected(script.string() + " is not a JSON object");

  auto audio = std::make_shared<FakeAudioSystem>();
  auto workspace = std::make_shared<FakeWorkspace>();
  auto accessibility = std::make_shared<FakeAccessibility>();
  accessibility->trusted = doc.value("trusted", false);
  if (const auto it = doc.find("default_input_error"); it != doc.end() && it->is_number_integer())
    audio->set_default_input(std::unexpected(it->get<AudioStatus>()));

  std::vector<FakeApp> apps;
  if (const auto it = doc.find("apps"); it != doc.end() && it->is_array()) {
    for (const auto& entry : *it) {
      if (!entry.is_object()) continue;
      FakeApp app;
      if (entry.contains("bundle_id") && entry["bundle_id"].is_string()) app.bundle_id = entry["bundle_id"];
      // An application without a pid gets -1, which `bundle_id_for_pid` refuses to look up.
      app.pid = entry.value("pid", -1);
      if (entry.contains("name") && entry["name"].is_string()) app.name = entry["name"];
      // Trees are keyed by pid, so of two applications with the same pid the later tree replaces
      // the earlier one.
      if (entry.contains("ax")) accessibility->applications[app.pid] = fake_element_from_json(entry["ax"]);
      apps.push_back(std::move(app));
    }
  }
  workspace->set_apps(std::move(apps));

  std::vector<FakeAudioSystem::TimedScan> timeline;
  if (const auto it = doc.find("timeline"); it != doc.end() && it->is_array()) {
    for (const auto& entry : *it) {
      if (!entry.is_object()) continue;
      FakeAudioSystem::TimedScan scan{std::chrono::milliseconds(entry.value("at_ms", 0)),
                                      std::vector<AudioProcess>{}};
      // An error takes precedence over a process list in the same entry. An entry with neither
      // remains a successful scan without processes, which is how a script expresses silence.
      if (entry.contains("error") && entry["error"].is_number_integer()) {
        scan.scan = std::unexpected(entry["error"].get<AudioStatus>());
      } else if (entry.contains("processes") && entry["processes"].is_array()) {
        for (const auto& p : entry["processes"]) {
          if (auto process = process_from_json(p)) scan.scan->push_back(*process);
        }
      }
      timeline.push_back(std::move(scan));
    }
  }
  // The clock starts here, after parsing, so `at_ms` is measured from the end of loading. Without
  // usable entries the timeline is empty and `processes` falls back to the fixed scan.
  audio->set_timeline(std::move(timeline));
  return DetectPlatform{audio, workspace, accessibility, nullptr};
}

// The fakes keep their initial state, and accessibility reports itself as not trusted.
DetectPlatform quiet_platform() {
  auto accessibility = std::make_shared<FakeAccessibility>();
  accessibility->trusted = false;
  return DetectPlatform{std::make_shared<FakeAudioSystem>(), std::make_shared<FakeWorkspace>(), accessibility,
                        nullptr};
}

}  // namespace kelvanto::detect
