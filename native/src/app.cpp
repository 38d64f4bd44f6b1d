#include "app.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace snapvale {

class WorkerPool {
 public:
  WorkerPool(unsigned ready, unsigned most) : ready_(ready), most_(std::max(ready, most)) {
    std::lock_guard lock(mutex_);
    while (live_.size() < ready_) start_thread();
  }
  ~WorkerPool() { join(); }

  void post(std::function<void()> task) {
    std::vector<std::thread> ended;
    {
      std::lock_guard lock(mutex_);
      ended.swap(ended_);
      tasks_.push_back(std::move(task));
      if (!start_thread_for_queue()) wake_.notify_one();
    }
    join_all(ended);
  }

  void join() {
    std::unique_lock lock(mutex_);
    settled_.wait(lock, [this] { return tasks_.empty() && running_ == 0; });
    stopping_ = true;
    wake_.notify_all();
    settled_.wait(lock, [this] { return live_.empty(); });
    stopping_ = false;
    std::vector<std::thread> ended = std::exchange(ended_, {});
    lock.unlock();
    join_all(ended);
  }

 private:
  // How long a thread beyond the ready ones waits for work before it ends.
  static constexpr std::chrono::seconds IDLE_END{10};

  // Called with the mutex held.
  void start_thread() {
    std::thread thread([this] { work(); });
    // The thread needs the mutex before it can end, so its handle is filed first.
    live_.emplace(thread.get_id(), std::move(thread));
  }

  // Called with the mutex held, after a task was queued: every idle thread will take one queued
  // task, and a task beyond those needs a thread of its own. False when none was started.
  bool start_thread_for_queue() {
    if (tasks_.size() <= idle_ || live_.size() >= most_) return false;
    try {
      start_thread();
      return true;
    } catch (const std::system_error& e) {
      if (live_.empty()) {
        std::fprintf(stderr, "no worker thread could be started: %s\n", e.what());
        std::abort();
      }
      return false;  // the task waits for one of the running threads
    }
  }

  // A thread that has left its loop still runs the libraries' clean-up of its thread-local
  // state. Joining it waits for that: once the pool has joined, nothing of its threads runs
  // alongside the process's exit handlers, which free some of the same state.
  static void join_all(std::vector<std::thread>& threads) {
    for (std::thread& t : threads) t.join();
  }

  void work() {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (!tasks_.empty()) {
        std::function<void()> task = std::move(tasks_.front());
        tasks_.pop_front();
        ++running_;
        lock.unlock();
        task();
        task = nullptr;  // what the task holds is released outside the lock
        lock.lock();
        --running_;
        if (tasks_.empty() && running_ == 0) settled_.notify_all();
        continue;
      }
      if (stopping_) break;
      ++idle_;
      bool woken = wake_.wait_for(lock, IDLE_END, [this] { return !tasks_.empty() || stopping_; });
      --idle_;
      if (!woken && live_.size() > ready_) break;
    }
    // Handed to whoever joins next: the next post, or join.
    ended_.push_back(std::move(live_.extract(std::this_thread::get_id()).mapped()));
    // Notified under the lock: once it is released this thread no longer touches the pool.
    settled_.notify_all();
  }

  const unsigned ready_;
  const unsigned most_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable settled_;
  std::deque<std::function<void()>> tasks_;
  std::map<std::thread::id, std::thread> live_;  // the threads in their loop
  std::vector<std::thread> ended_;               // left their loop, not yet joined
  unsigned idle_ = 0;
  unsigned running_ = 0;
  bool stopping_ = false;
};

AppHandle::AppHandle(RoamingDirFn roaming_dir, EventSink events, unsigned workers,
                     unsigned max_workers)
    : roaming_dir_(std::move(roaming_dir)), events_(std::move(events)) {
  if (workers == 0) workers = std::max(4u, std::thread::hardware_concurrency());
  if (max_workers == 0) max_workers = DEFAULT_MAX_WORKERS;
  pool_ = std::make_unique<WorkerPool>(workers, max_workers);
}

AppHandle::~AppHandle() { join_workers(); }

void AppHandle::emit(std::string_view name, const std::string& payload) const {
  EventSink sink;
  {
    std::lock_guard lock(events_mutex_);
    sink = events_;
  }
  if (sink) sink(name, payload);
}

void AppHandle::set_event_sink(EventSink events) {
  std::lock_guard lock(events_mutex_);
  events_ = std::move(events);
}

void AppHandle::spawn(std::function<void()> task) { pool_->post(std::move(task)); }

void AppHandle::join_workers() {
  if (pool_) pool_->join();
}

void AppHandle::manage_erased(std::type_index type, std::shared_ptr<void> state) {
  std::lock_guard lock(states_mutex_);
  if (!states_.emplace(type, std::move(state)).second) {
    std::fprintf(stderr, "state type %s registered twice\n", type.name());
    std::abort();
  }
}

void* AppHandle::state_erased(std::type_index type) const {
  std::lock_guard lock(states_mutex_);
  auto it = states_.find(type);
  if (it == states_.end()) {
    std::fprintf(stderr, "state type %s used but never registered\n", type.name());
    std::abort();
  }
  return it->second.get();
}

}  // namespace snapvale
