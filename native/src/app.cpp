#include "app.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <system_error>
#include <thread>

namespace snapvale {

class WorkerPool {
 public:
  WorkerPool(unsigned ready, unsigned most) : ready_(ready), most_(std::max(ready, most)) {
    std::lock_guard lock(mutex_);
    while (threads_ < ready_) start_thread();
  }
  ~WorkerPool() { join(); }

  void post(std::function<void()> task) {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
    // Every idle thread will take one queued task; a task beyond those needs a thread of its own.
    if (tasks_.size() > idle_ && threads_ < most_) {
      try {
        start_thread();
        return;
      } catch (const std::system_error& e) {
        if (threads_ == 0) {
          std::fprintf(stderr, "no worker thread could be started: %s\n", e.what());
          std::abort();
        }
        // The task waits for one of the running threads.
      }
    }
    wake_.notify_one();
  }

  void join() {
    std::unique_lock lock(mutex_);
    settled_.wait(lock, [this] { return tasks_.empty() && running_ == 0; });
    stopping_ = true;
    wake_.notify_all();
    settled_.wait(lock, [this] { return threads_ == 0; });
    stopping_ = false;
  }

 private:
  // How long a thread beyond the ready ones waits for work before it ends.
  static constexpr std::chrono::seconds IDLE_END{10};

  // Called with the mutex held.
  void start_thread() {
    std::thread([this] { work(); }).detach();
    ++threads_;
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
      if (!woken && threads_ > ready_) break;
    }
    --threads_;
    // Notified under the lock: once it is released this thread no longer touches the pool.
    settled_.notify_all();
  }

  const unsigned ready_;
  const unsigned most_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable settled_;
  std::deque<std::function<void()>> tasks_;
  unsigned threads_ = 0;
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
