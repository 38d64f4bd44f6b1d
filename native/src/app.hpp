// The application handle: what the shell hands to the start-up hook and to every command that
// declares it. It holds the registered state objects, names the per-user folder, delivers events
// to the page and owns the worker pool on which command handlers run. A call that waits (on the
// service or a large file) keeps its thread, so the pool adds threads while all of its threads
// are busy, up to a bound; the threads beyond the ones kept ready end once they have been idle.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>

#include "result.hpp"

namespace snapvale {

class WorkerPool;

// Delivers one event (its name and its JSON payload as compact text) to the page.
using EventSink = std::function<void(std::string_view name, const std::string& payload)>;

// Names the platform's per-user roaming application-data folder (not yet joined with the
// application identifier).
using RoamingDirFn = std::function<Result<std::filesystem::path>()>;

class AppHandle {
 public:
  // `workers` threads are kept ready (0: as many as the machine has cores, at least 4) and at
  // most `max_workers` run at once (0: DEFAULT_MAX_WORKERS); tests make both small.
  AppHandle(RoamingDirFn roaming_dir, EventSink events, unsigned workers = 0,
            unsigned max_workers = 0);
  ~AppHandle();
  AppHandle(const AppHandle&) = delete;
  AppHandle& operator=(const AppHandle&) = delete;

  // Registers the one instance of a state type. A second registration of a type is a programming
  // error and stops the process.
  template <class T>
  void manage(std::unique_ptr<T> state) {
    manage_erased(typeid(T), std::shared_ptr<void>(std::move(state)));
  }
  template <class T>
  T& state() const {
    return *static_cast<T*>(state_erased(typeid(T)));
  }

  Result<std::filesystem::path> roaming_dir() const { return roaming_dir_(); }

  // Safe from any thread; an emit with no sink is dropped.
  void emit(std::string_view name, const std::string& payload) const;
  void set_event_sink(EventSink events);

  static constexpr unsigned DEFAULT_MAX_WORKERS = 256;

  // Runs the task on the worker pool: on an idle thread, else on a new one, else (all
  // `max_workers` busy) as soon as one is free.
  void spawn(std::function<void()> task);
  // Waits for every spawned task to finish, those spawned meanwhile included, and ends the
  // threads (tests and the headless host's exit). A later spawn starts threads again.
  void join_workers();

 private:
  void manage_erased(std::type_index type, std::shared_ptr<void> state);
  void* state_erased(std::type_index type) const;

  RoamingDirFn roaming_dir_;
  mutable std::mutex events_mutex_;
  EventSink events_;
  mutable std::mutex states_mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states_;
  std::unique_ptr<WorkerPool> pool_;
};

}  // namespace snapvale
