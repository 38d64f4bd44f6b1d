// The registry of running watches, the watch commands and the watch loop.
#include "watcher.hpp"

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "files.hpp"
#include "text.hpp"

namespace snapvale {

namespace {

// Sets the flag before the watcher goes, so that the thread ends at its closed channel.
void stop_handle(WatchHandle& handle) {
  // With the order reversed, the loop could find the channel closed but the flag unset, and would
  // go round without waiting, because a closed empty channel answers at once. The handle's `stop`
  // must not be null.
  handle.stop->store(true);
  handle.watcher.reset();
}

// Held by a watch's thread for its whole life.
class RunningThread {
 public:
  explicit RunningThread(std::shared_ptr<WatchThreads> threads) : threads_(std::move(threads)) {
    std::lock_guard lock(threads_->mutex);
    ++threads_->running;
  }
  RunningThread(const RunningThread&) = delete;
  RunningThread& operator=(const RunningThread&) = delete;
  // The notice is given under the lock, together with the new count that the registry's destructor
  // waits for.
  ~RunningThread() {
    std::lock_guard lock(threads_->mutex);
    --threads_->running;
    threads_->ended.notify_all();
  }

 private:
  // Shared ownership keeps the mutex alive while the last thread is still releasing it, even when
  // the registry is already being destroyed.
  std::shared_ptr<WatchThreads> threads_;
};

uint64_t elapsed_ms(std::chrono::steady_clock::time_point from,
                    std::chrono::steady_clock::time_point to) {
  // Without this a negative difference would turn into a huge unsigned number and pass as a
  // finished wait.
  if (to <= from) return 0;
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count());
}

// Nothing stands at the path any more (a folder on the way may have become a file). Other failures
// (no permission, a device error) may pass, so what waits there keeps waiting.
bool is_gone(int error) { return error == ENOENT || error == ENOTDIR; }

}  // namespace

void to_json(bridge::OrderedJson& j, const FileReadyPayload& payload) {
  j = bridge::OrderedJson::object();
  j["link_id"] = payload.link_id;
  j["path"] = payload.path;
  j["rel_path"] = payload.rel_path;
  j["size"] = payload.size;
  j["mtime_ms"] = payload.mtime_ms;
}

WatcherState::WatcherState() : threads(std::make_shared<WatchThreads>()) {}

WatcherState::~WatcherState() {
  (void)stop_all_watches(*this);
  // The watches have to be stopped first, or this wait would not end. The threads are detached, so
  // the count stands in for joining them; `app` must outlive the registry.
  std::unique_lock lock(threads->mutex);
  threads->ended.wait(lock, [&] { return threads->running == 0; });
}

void forward_notification(const WatchSender& sender, WatchItem item) {
  sender.send(std::move(item));
}

// Does not wait for the thread: a check already under way may still emit its events after this
// returns. An unknown id changes nothing.
void remove_watch(WatcherState& watches, const std::string& link_id) {
  std::lock_guard lock(watches.mutex);
  auto it = watches.watches.find(link_id);
  if (it == watches.watches.end()) return;
  stop_handle(it->second);
  watches.watches.erase(it);
}

Status start_watch(AppHandle& app, WatcherState& watches, std::string link_id, std::string root,
                   uint64_t stable_ms) {
  std::filesystem::path root_path(root);
  auto st = stat_path(root_path);
  if (!st || !st->directory) return fail("watch folder not found: {}", shown_path(root));

  // Comes after the folder test, so a wrong path leaves the link's running watch alone. A failure
  // further down leaves the link without a watch.
  remove_watch(watches, link_id);

  auto [sender, receiver] = Channel<WatchItem>::make();
  auto created =
      platform::create_folder_watcher([sender = std::move(sender)](platform::WatchReport report) {
        forward_notification(sender, std::move(report));
      });
  if (!created) return fail("watcher init: {}", created.error());
  std::unique_ptr<platform::FolderWatcher> watcher = std::move(created.value());
  // Watching starts before the thread does; reports that arrive in between queue up in the
  // channel.
  if (auto watched = watcher->watch(root_path); !watched) {
    return fail("watch {}: {}", root, watched.error());
  }

  auto stop = std::make_shared<std::atomic<bool>>(false);
  // A request for 200 ms becomes 500, one for 2000 stays.
  uint64_t stability = std::max(stable_ms, MIN_STABLE_MS);
  try {
    // Counted before it starts, so that the registry never misses a thread still starting.
    auto running = std::make_unique<RunningThread>(watches.threads);
    std::thread thread([&app, receiver = std::move(receiver), link_id, root_path, stability, stop,
                        running = std::move(running)]() mutable {
      watch_loop(std::move(receiver), app, std::move(link_id), std::move(root_path), stability,
                 std::move(stop));
    });
    thread.detach();
  } catch (const std::system_error& e) {
    return fail("watch {}: {}", root, e.code().message());
  }

  // The lock was not held since `remove_watch`, so another start for the same link may have
  // registered meanwhile. That one is stopped and this one takes its place. A newly inserted
  // handle has no flag yet and must not go through `stop_handle`.
  std::lock_guard lock(watches.mutex);
  auto [it, inserted] = watches.watches.try_emplace(link_id);
  if (!inserted) stop_handle(it->second);
  it->second = WatchHandle{std::move(watcher), std::move(stop)};
  return {};
}

Status stop_watch(WatcherState& watches, std::string link_id) {
  remove_watch(watches, link_id);
  return {};
}

Status stop_all_watches(WatcherState& watches) {
  std::lock_guard lock(watches.mutex);
  for (auto& [id, handle] : watches.watches) stop_handle(handle);
  watches.watches.clear();
  return {};
}

Result<std::vector<std::string>> active_watches(WatcherState& watches) {
  std::vector<std::string> ids;
  {
    std::lock_guard lock(watches.mutex);
    ids.reserve(watches.watches.size());
    for (const auto& entry : watches.watches) ids.push_back(entry.first);
  }
  return ids;
}

void WatchedFiles::note(const std::filesystem::path& path, Clock::time_point now) {
  // The text tests first: they cost no system call.
  const bool candidate = is_ingestible_photo(path) && !announced_.contains(path.native());
  // A path that is no candidate, such as a folder, matters only when its removal could take
  // waiting photos with it.
  if (!candidate && pending_.empty()) return;
  int error = 0;
  auto st = stat_path(path, error);
  if (!st) {
    if (is_gone(error)) forget_at_and_below(path.native());
    return;
  }
  // Overwrites an earlier record: with a stability time of 500 ms, notes at 0 and 300 ms make the
  // photo ready at 800 ms at the earliest.
  if (candidate && st->regular) pending_[path.native()] = Pending{st->size, now};
}

void WatchedFiles::forget_at_and_below(const std::string& path) {
  pending_.erase(path);
  // The added slash keeps siblings out: for "/a/b" the range holds "/a/b/c.jpg" but not
  // "/a/bc.jpg". The path itself is erased separately, as it sorts before the range.
  const std::string below = path.ends_with('/') ? path : path + '/';
  auto first = pending_.lower_bound(below);
  auto last = first;
  while (last != pending_.end() && last->first.starts_with(below)) ++last;
  pending_.erase(first, last);
}

std::vector<WatchedFiles::Ready> WatchedFiles::check(Clock::time_point now) {
  std::vector<Ready> ready;
  for (auto it = pending_.begin(); it != pending_.end();) {
    auto& [path, record] = *it;
    int error = 0;
    auto st = stat_path(path, error);
    // With any other stat failure the record stays unchanged and its time runs on, so the photo
    // can be ready as soon as it is readable again.
    if (!st && is_gone(error)) {
      it = pending_.erase(it);
      continue;
    }
    if (st && st->size == record.size && elapsed_ms(record.since, now) >= stable_ms_) {
      // `path` refers into the map entry, so it is copied out before the erase.
      ready.push_back(Ready{path, record.size});
      announced_.insert(path);
      it = pending_.erase(it);
      continue;
    }
    // Takes a fresh time, because the stats before this one may have made `now` old.
    if (st && st->size != record.size) record = Pending{st->size, Clock::now()};
    ++it;
  }
  return ready;
}

void watch_loop(WatchReceiver receiver, AppHandle& app, std::string link_id,
                std::filesystem::path root, uint64_t stable_ms,
                std::shared_ptr<std::atomic<bool>> stop) {
  using Clock = WatchedFiles::Clock;
  WatchedFiles files(stable_ms);

  WatchItem item;
  while (!stop->load()) {
    switch (receiver.receive(WATCH_RECEIVE_TIMEOUT, item)) {
      case Received::item:
        if (auto* note = std::get_if<platform::ChangeNotification>(&item)) {
          for (const auto& path : note->paths) files.note(path, Clock::now());
        }
        // Errors of the folder watcher are dropped.
        break;
      // Checks run only when no report came for 400 ms. After a single note at 0 ms with a
      // stability of 500, the check near 400 is too early and the one near 800 announces the
      // photo.
      case Received::timed_out:
      case Received::closed:
        for (const auto& ready : files.check(Clock::now())) {
          // Asked again for the modification time alone; a photo that vanished since the check is
          // still announced, with 0.
          auto st = stat_path(ready.path);
          FileReadyPayload payload{link_id, lossy_utf8(ready.path), relative_path(root, ready.path),
                                   ready.size, st ? st->mtime_ms : 0};
          bridge::OrderedJson j = payload;
          app.emit(FILE_READY_EVENT, bridge::dump_compact(j));
        }
        break;
    }
  }
}

}  // namespace snapvale
