#include "app.hpp"

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace snapvale {

AppHandle::AppHandle(RoamingDirFn roaming_dir, EventSink events, unsigned workers)
    : roaming_dir_(std::move(roaming_dir)), events_(std::move(events)) {
  if (workers == 0) workers = std::max(4u, std::thread::hardware_concurrency());
  pool_ = std::make_unique<asio::thread_pool>(workers);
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

void AppHandle::spawn(std::function<void()> task) { asio::post(*pool_, std::move(task)); }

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
