/*
 * Asks the PulseAudio server which clients record or play, which source is the default input and
 * whether a source is running, and passes source events to one listener. Requests go through
 * `query`, which connects on demand, starts the operations under the main loop's lock and waits
 * while the loop's thread runs the callbacks, counted off in a `Request`. The loop's lock guards
 * the context and `listener_mutex_` the listener; where both are held, the loop's lock comes
 * first. Adding a listener does not connect, so a query has to succeed before it.
 */
#include "pulse_audio_system.hpp"

#include <pulse/pulseaudio.h>

#include <charconv>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>

#include "kelvanto/detect/identity.hpp"

namespace kelvanto::detect {
namespace {

using Clock = std::chrono::steady_clock;

// Our own statuses; the server's error codes are positive.
constexpr AudioStatus kNotConnected = -1;
constexpr AudioStatus kTimedOut = -2;
constexpr AudioStatus kNoSuchDevice = -3;

// A connection attempt at most this often while the server is away.
constexpr auto kReconnectInterval = std::chrono::seconds(1);
// An answering server replies within milliseconds; this only bounds a hung one.
constexpr auto kReplyWait = std::chrono::seconds(2);

// The view points into the property list, which lives only as long as the callback that received
// it; copy what must be kept.
std::optional<std::string_view> property(const pa_proplist* list, const char* key) {
  const char* value = list ? pa_proplist_gets(list, key) : nullptr;
  if (!value) return std::nullopt;
  return std::string_view(value);
}

std::optional<std::int32_t> pid_property(const pa_proplist* list) {
  const auto text = property(list, PA_PROP_APPLICATION_PROCESS_ID);
  if (!text) return std::nullopt;
  std::int32_t pid = 0;
  const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), pid);
  // Trailing characters reject the value: "812" parses, "812x" gives no pid.
  if (ec != std::errc() || end != text->data() + text->size()) return std::nullopt;
  return pid;
}

class PulseAudioSystem final : public AudioSystem {
 public:
  // No connection is made here; the first query does that. A null `loop_` marks a loop that could
  // not start, and queries then answer kNotConnected.
  PulseAudioSystem() {
    loop_ = pa_threaded_mainloop_new();
    if (loop_ && pa_threaded_mainloop_start(loop_) < 0) {
      pa_threaded_mainloop_free(loop_);
      loop_ = nullptr;
    }
  }

  ~PulseAudioSystem() override {
    if (!loop_) return;
    pa_threaded_mainloop_lock(loop_);
    drop_context();
    pa_threaded_mainloop_unlock(loop_);
    // Stopping joins the loop's thread, which needs the lock to finish, so the lock has to be
    // released first.
    pa_threaded_mainloop_stop(loop_);
    pa_threaded_mainloop_free(loop_);
  }

  // Takes four lists in one round and joins them by index afterwards. Clients that neither record
  // nor play are returned too, with both flags false.
  std::expected<std::vector<AudioProcess>, AudioStatus> processes() override {
    struct Client {
      std::optional<std::string> id;
      std::optional<std::int32_t> pid;
      bool input = false;
      bool output = false;
    };
    struct Stream {
      std::uint32_t client;
      std::uint32_t source;
      bool live;
    };
    struct Snapshot {
      std::map<std::uint32_t, Client> clients;
      std::map<std::uint32_t, bool> source_is_monitor;
      std::vector<Stream> inputs;
      std::vector<std::uint32_t> playing_clients;
    } snap;

    // The count has to match the operations started below, as each one calls `finish` once at its
    // end.
    auto answer = query(4, [&](pa_context* c, Request& request) {
      std::vector<pa_operation*> ops;
      ops.push_back(pa_context_get_client_info_list(
          c,
          [](pa_context*, const pa_client_info* info, int eol, void* data) {
            auto& [req, s] = *static_cast<std::pair<Request*, Snapshot*>*>(data);
            // A non-zero `eol` ends the list, negative meaning an error; `info` is not valid then,
            // so this check comes before it is read.
            if (eol) return req->finish(eol < 0);
            s->clients[info->index] =
                Client{client_identity(property(info->proplist, PA_PROP_APPLICATION_ID),
                                       property(info->proplist, PA_PROP_APPLICATION_PROCESS_BINARY)),
                       pid_property(info->proplist)};
          },
          &request.context_for(snap)));
      ops.push_back(pa_context_get_source_info_list(
          c,
          [](pa_context*, const pa_source_info* info, int eol, void* data) {
            auto& [req, s] = *static_cast<std::pair<Request*, Snapshot*>*>(data);
            if (eol) return req->finish(eol < 0);
            // A monitor source carries what a sink plays, so recording it does not use a
            // microphone.
            s->source_is_monitor[info->index] = info->monitor_of_sink != PA_INVALID_INDEX;
          },
          &request.context_for(snap)));
      ops.push_back(pa_context_get_source_output_info_list(
          c,
          [](pa_context*, const pa_source_output_info* info, int eol, void* data) {
            auto& [req, s] = *static_cast<std::pair<Request*, Snapshot*>*>(data);
            if (eol) return req->finish(eol < 0);
            // Level meters open peak-detecting streams; they hold no microphone for a call.
            const bool peaks = info->resample_method && std::strcmp(info->resample_method, "peaks") == 0;
            s->inputs.push_back({info->client, info->source, !info->corked && !peaks});
          },
          &request.context_for(snap)));
      ops.push_back(pa_context_get_sink_input_info_list(
          c,
          [](pa_context*, const pa_sink_input_info* info, int eol, void* data) {
            auto& [req, s] = *static_cast<std::pair<Request*, Snapshot*>*>(data);
            if (eol) return req->finish(eol < 0);
            // A corked stream is paused and counts as silent.
            if (!info->corked && info->client != PA_INVALID_INDEX) s->playing_clients.push_back(info->client);
          },
          &request.context_for(snap)));
      return ops;
    });
    if (!answer) return std::unexpected(answer.error());

    // The callbacks are over once `query` has returned, so the snapshot is read without a lock.
    // Client 7 recording live from source 3 gets input=true if source 3 is not a monitor; a
    // second, corked stream of client 7 does not undo that.
    for (const auto& stream : snap.inputs) {
      if (!stream.live || stream.client == PA_INVALID_INDEX) continue;
      const auto monitor = snap.source_is_monitor.find(stream.source);
      // The lists are separate replies, so a stream may name a source that is not in the source
      // list; it is skipped like a monitor.
      if (monitor == snap.source_is_monitor.end() || monitor->second) continue;
      if (const auto client = snap.clients.find(stream.client); client != snap.clients.end())
        client->second.input = true;
    }
    for (const auto index : snap.playing_clients) {
      if (const auto client = snap.clients.find(index); client != snap.clients.end())
        client->second.output = true;
    }
    std::vector<AudioProcess> out;
    out.reserve(snap.clients.size());
    for (auto& [index, client] : snap.clients) {
      out.push_back({client.input, client.output, client.pid, std::move(client.id)});
    }
    return out;
  }

  // Takes two rounds, because the server info gives the default source only by name while
  // `device_running` and the listener work with its index.
  std::expected<DeviceId, AudioStatus> default_input_device() override {
    std::string name;
    auto got = query(1, [&](pa_context* c, Request& request) {
      return std::vector<pa_operation*>{pa_context_get_server_info(
          c,
          [](pa_context*, const pa_server_info* info, void* data) {
            auto& [req, out] = *static_cast<std::pair<Request*, std::string*>*>(data);
            if (info && info->default_source_name) *out = info->default_source_name;
            req->finish(info == nullptr);
          },
          &request.context_for(name))};
    });
    if (!got) return std::unexpected(got.error());
    // The server answered but named no default source.
    if (name.empty()) return std::unexpected(kNoSuchDevice);
    std::optional<DeviceId> index;
    got = query(1, [&](pa_context* c, Request& request) {
      return std::vector<pa_operation*>{pa_context_get_source_info_by_name(
          c, name.c_str(),
          [](pa_context*, const pa_source_info* info, int eol, void* data) {
            auto& [req, out] = *static_cast<std::pair<Request*, std::optional<DeviceId>*>*>(data);
            if (eol) return req->finish(eol < 0);
            *out = info->index;
          },
          &request.context_for(index))};
    });
    if (!got) return std::unexpected(got.error());
    if (!index) return std::unexpected(kNoSuchDevice);
    return *index;
  }

  // True only in the running state; an idle or suspended source gives false.
  std::expected<bool, AudioStatus> device_running(DeviceId device) override {
    std::optional<bool> running;
    auto got = query(1, [&](pa_context* c, Request& request) {
      return std::vector<pa_operation*>{pa_context_get_source_info_by_index(
          c, device,
          [](pa_context*, const pa_source_info* info, int eol, void* data) {
            auto& [req, out] = *static_cast<std::pair<Request*, std::optional<bool>*>*>(data);
            if (eol) return req->finish(eol < 0);
            *out = info->state == PA_SOURCE_RUNNING;
          },
          &request.context_for(running))};
    });
    if (!got) return std::unexpected(got.error());
    if (!running) return std::unexpected(kNoSuchDevice);
    return *running;
  }

  // Replaces any earlier listener. The device is the source index from `default_input_device`.
  AudioStatus add_running_listener(DeviceId device, RunningListener listener) override {
    {
      // Stored before subscribing, so an early event finds it. The mutex is released before the
      // loop's lock is taken: `notify` takes the two in the opposite order, and holding both here
      // could deadlock.
      std::lock_guard lock(listener_mutex_);
      listener_ = std::move(listener);
      watched_ = device;
    }
    if (!loop_) return kNotConnected;
    pa_threaded_mainloop_lock(loop_);
    const bool ready = context_ && pa_context_get_state(context_) == PA_CONTEXT_READY;
    if (ready) subscribe_locked();
    pa_threaded_mainloop_unlock(loop_);
    if (!ready) {
      // Called after the loop's lock is released.
      remove_running_listener();
      return kNotConnected;
    }
    return 0;
  }

  // The server subscription stays and `notify` drops its events. As the listener runs under this
  // mutex, no call to it is still in progress when this returns; calling this from inside the
  // listener would deadlock.
  void remove_running_listener() override {
    std::lock_guard lock(listener_mutex_);
    listener_ = nullptr;
    watched_.reset();
  }

 private:
  // One round of requests; `finish` is called once per request, on the server thread.
  class Request {
   public:
    explicit Request(int pending) : pending_(pending) {}
    // Gives a callback its one data pointer: the request paired with the place for the result. The
    // callback has to cast back to exactly this pair type. Each holder has its own heap block, so
    // earlier pointers stay valid when the vector grows.
    template <class T>
    std::pair<Request*, T*>& context_for(T& target) {
      contexts_.push_back(std::make_unique<Holder<T>>(this, &target));
      return static_cast<Holder<T>*>(contexts_.back().get())->pair;
    }
    void finish(bool failed) {
      {
        std::lock_guard lock(mutex_);
        // One failure marks the whole round, even if later requests succeed.
        failed_ = failed_ || failed;
        --pending_;
      }
      done_.notify_all();
    }
    // False on a time-out.
    bool wait(bool& failed) {
      std::unique_lock lock(mutex_);
      // The predicate covers answers that came in before the wait began.
      const bool answered = done_.wait_until(lock, Clock::now() + kReplyWait, [&] { return pending_ <= 0; });
      failed = failed_;
      return answered;
    }

   private:
    struct Base {
      virtual ~Base() = default;
    };
    template <class T>
    struct Holder : Base {
      Holder(Request* r, T* t) : pair(r, t) {}
      std::pair<Request*, T*> pair;
    };
    std::mutex mutex_;
    std::condition_variable done_;
    int pending_;
    bool failed_ = false;
    std::vector<std::unique_ptr<Base>> contexts_;
  };

  // Runs one round: `start` issues the operations with the loop locked, and the caller then blocks
  // until `count` of them have finished or kReplyWait has passed. Must not be called on the loop's
  // thread, which has to stay free to deliver the answers.
  template <class Start>
  std::expected<void, AudioStatus> query(int count, Start start) {
    if (!loop_) return std::unexpected(kNotConnected);
    Request request(count);
    std::vector<pa_operation*> ops;
    pa_threaded_mainloop_lock(loop_);
    if (!ensure_connected_locked()) {
      pa_threaded_mainloop_unlock(loop_);
      return std::unexpected(kNotConnected);
    }
    ops = start(context_, request);
    // The callbacks need this lock to run, so it is released during the wait.
    pa_threaded_mainloop_unlock(loop_);

    bool failed = false;
    const bool answered = request.wait(failed);
    // Callbacks run with this lock held, so once it is ours the last one has returned and no
    // longer touches `request`.
    pa_threaded_mainloop_lock(loop_);
    bool started = true;
    for (auto* op : ops) {
      // A null operation was never started; the others still have to be released.
      if (!op) {
        started = false;
        continue;
      }
      // After a cancel no callback of this round runs again, so `request` may go.
      if (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_operation_cancel(op);
      pa_operation_unref(op);
    }
    // Read under the lock, before another caller can replace the context. Values that are not
    // positive become kNotConnected below.
    const AudioStatus server_error = context_ ? pa_context_errno(context_) : kNotConnected;
    pa_threaded_mainloop_unlock(loop_);
    if (!started) return std::unexpected(server_error > 0 ? server_error : kNotConnected);
    if (!answered) return std::unexpected(kTimedOut);
    if (failed) return std::unexpected(server_error > 0 ? server_error : kNotConnected);
    return {};
  }

  // With the main loop locked. Connects when the connection is missing or broken (at most once
  // a second), waiting briefly for the answer.
  bool ensure_connected_locked() {
    if (context_) {
      const auto state = pa_context_get_state(context_);
      if (state == PA_CONTEXT_READY) return true;
      if (PA_CONTEXT_IS_GOOD(state)) return wait_ready_locked();
      drop_context();
    }
    const auto now = Clock::now();
    // After an attempt at 10.0 s, a query at 10.4 s fails at once and one at 11.0 s tries again.
    if (attempted_ && now - *attempted_ < kReconnectInterval) return false;
    attempted_ = now;
    pa_proplist* props = pa_proplist_new();
    pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "Kelvanto meeting detection");
    pa_proplist_sets(props, PA_PROP_APPLICATION_ID, std::string(kOwnBundleId).c_str());
    context_ = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(loop_), "Kelvanto meeting detection",
                                            props);
    pa_proplist_free(props);
    if (!context_) return false;
    // Wakes the thread waiting in `wait_ready_locked` so that it looks at the state again.
    pa_context_set_state_callback(
        context_,
        [](pa_context*, void* data) {
          pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(data), 0);
        },
        loop_);
    pa_context_set_subscribe_callback(
        context_,
        [](pa_context*, pa_subscription_event_type_t type, std::uint32_t index, void* data) {
          if ((type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) != PA_SUBSCRIPTION_EVENT_SOURCE) return;
          static_cast<PulseAudioSystem*>(data)->notify(index);
        },
        this);
    // The flag keeps the client library from starting a server when none is running.
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      drop_context();
      return false;
    }
    if (!wait_ready_locked()) return false;
    bool listening = false;
    {
      std::lock_guard lock(listener_mutex_);
      // Only the flag is copied, so the mutex is not held during the subscription.
      listening = static_cast<bool>(listener_);
    }
    // A server that came back keeps telling the watcher.
    if (listening) subscribe_locked();
    return true;
  }

  // The state callback signals the loop; a server on a local socket answers at once.
  bool wait_ready_locked() {
    const auto deadline = Clock::now() + kReplyWait;
    for (;;) {
      const auto state = pa_context_get_state(context_);
      if (state == PA_CONTEXT_READY) return true;
      if (!PA_CONTEXT_IS_GOOD(state) || Clock::now() >= deadline) {
        // `context_` is null after a failure, so the caller must not use it; the next allowed
        // attempt starts afresh.
        drop_context();
        return false;
      }
      // Releases the loop's lock while waiting and holds it again on return. A wake-up proves
      // nothing by itself, hence the loop.
      pa_threaded_mainloop_wait(loop_);
    }
  }

  // Needs the loop's lock. Harmless when there is no context.
  void drop_context() {
    if (!context_) return;
    // Cleared first, so that disconnecting does not call back.
    pa_context_set_state_callback(context_, nullptr, nullptr);
    pa_context_set_subscribe_callback(context_, nullptr, nullptr);
    pa_context_disconnect(context_);
    pa_context_unref(context_);
    context_ = nullptr;
  }

  // A subscription belongs to its context and is lost with it, so each new connection needs its
  // own. Dropping the operation reference does not cancel the request.
  void subscribe_locked() {
    if (auto* op = pa_context_subscribe(context_, PA_SUBSCRIPTION_MASK_SOURCE, nullptr, nullptr))
      pa_operation_unref(op);
  }

  // Runs on the loop's thread with the loop's lock held, and calls the listener under the mutex as
  // well. A listener must return quickly and must not call back into this object.
  void notify(std::uint32_t index) {
    std::lock_guard lock(listener_mutex_);
    if (listener_ && watched_ == index) listener_(index);
  }

  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;  // under the main loop's lock
  // Start of the latest connection attempt, successful or not; empty before the first.
  std::optional<Clock::time_point> attempted_;
  std::mutex listener_mutex_;
  RunningListener listener_;
  // Empty when nothing is watched, which equals no index.
  std::optional<DeviceId> watched_;
};

}  // namespace

// Succeeds even with no server running; that shows up as a status from the first query.
std::shared_ptr<AudioSystem> make_pulse_audio_system() {
  return std::make_shared<PulseAudioSystem>();
}

}  // namespace kelvanto::detect
