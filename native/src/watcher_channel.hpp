// An unbounded first-in-first-out channel from the folder watcher's thread to a watch's thread.
// It closes when the last copy of its sending end is gone; sending after the receiving end is
// gone drops the item.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace snapvale {

enum class Received { item, timed_out, closed };

template <class T>
class Channel {
  struct Shared {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<T> items;
    bool closed = false;
    bool receiver_gone = false;
  };

  // Closes the channel when the last copy of the sending end lets go of it.
  struct SendEnd {
    std::shared_ptr<Shared> shared;
    explicit SendEnd(std::shared_ptr<Shared> s) : shared(std::move(s)) {}
    SendEnd(const SendEnd&) = delete;
    SendEnd& operator=(const SendEnd&) = delete;
    ~SendEnd() {
      {
        std::lock_guard lock(shared->mutex);
        shared->closed = true;
      }
      shared->ready.notify_all();
    }
  };

 public:
  class Sender {
   public:
    // False when the receiving end is gone (the item is dropped).
    bool send(T item) const {
      Shared& s = *end_->shared;
      {
        std::lock_guard lock(s.mutex);
        if (s.receiver_gone) return false;
        s.items.push_back(std::move(item));
      }
      s.ready.notify_one();
      return true;
    }

   private:
    friend class Channel;
    explicit Sender(std::shared_ptr<Shared> shared)
        : end_(std::make_shared<SendEnd>(std::move(shared))) {}
    std::shared_ptr<SendEnd> end_;
  };

  class Receiver {
   public:
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&&) noexcept = default;
    ~Receiver() {
      if (!shared_) return;
      std::lock_guard lock(shared_->mutex);
      shared_->receiver_gone = true;
      shared_->items.clear();
    }

    // Waits at most `wait` for an item; a closed channel answers at once once it is empty.
    Received receive(std::chrono::milliseconds wait, T& out) {
      std::unique_lock lock(shared_->mutex);
      shared_->ready.wait_for(lock, wait,
                              [&] { return !shared_->items.empty() || shared_->closed; });
      if (!shared_->items.empty()) {
        out = std::move(shared_->items.front());
        shared_->items.pop_front();
        return Received::item;
      }
      return shared_->closed ? Received::closed : Received::timed_out;
    }

   private:
    friend class Channel;
    explicit Receiver(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
    std::shared_ptr<Shared> shared_;
  };

  static std::pair<Sender, Receiver> make() {
    auto shared = std::make_shared<Shared>();
    return {Sender(shared), Receiver(shared)};
  }
};

}  // namespace snapvale
