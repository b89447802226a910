#include "kelvanto/base/thread_name.hpp"

#include <pthread.h>
#include <unistd.h>

#include <map>
#include <mutex>

namespace kelvanto::base {
namespace {

struct Registry {
  std::mutex mutex;
  std::map<pid_t, std::string> names;
};

// Never destroyed: a thread may end after the statics are gone, and its entry goes then.
Registry& registry() {
  static Registry* const instance = new Registry;
  return *instance;
}

// Drops the calling thread's entry when the thread ends.
struct Registration {
  pid_t tid = 0;
  ~Registration() {
    if (tid == 0) return;
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    r.names.erase(tid);
  }
};

thread_local Registration current_registration;

}  // namespace

std::string os_thread_name(std::string_view name) {
  if (name.size() <= kOsThreadNameLimit) return std::string(name);
  std::size_t cut = kOsThreadNameLimit;
  // Back off continuation bytes (10xxxxxx) so the cut lands on a character start.
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
  return std::string(name.substr(0, cut));
}

void set_current_thread_name(std::string_view name) {
  pthread_setname_np(pthread_self(), os_thread_name(name).c_str());
  const pid_t tid = gettid();
  current_registration.tid = tid;
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  r.names[tid] = std::string(name);
}

std::string current_thread_name() {
  if (auto name = registered_thread_name(gettid())) return *name;
  char buffer[kOsThreadNameLimit + 1] = {};
  pthread_getname_np(pthread_self(), buffer, sizeof buffer);
  return buffer;
}

std::optional<std::string> registered_thread_name(pid_t tid) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  const auto it = r.names.find(tid);
  if (it == r.names.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> registered_thread_names() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  std::vector<std::string> names;
  names.reserve(r.names.size());
  for (const auto& [tid, name] : r.names) names.push_back(name);
  return names;
}

}  // namespace kelvanto::base
