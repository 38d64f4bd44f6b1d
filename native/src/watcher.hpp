// Folder watching and ingest.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "app.hpp"
#include "bridge/json.hpp"
#include "platform/fs_watch.hpp"
#include "result.hpp"
#include "watcher_channel.hpp"
#include "watcher_photo.hpp"

namespace snapvale {

// ---- watches ----

// What the folder watcher hands a watch's thread through its channel.
using WatchItem = platform::WatchReport;
using WatchSender = Channel<WatchItem>::Sender;
using WatchReceiver = Channel<WatchItem>::Receiver;

inline constexpr uint64_t MIN_STABLE_MS = 500;
inline constexpr std::chrono::milliseconds WATCH_RECEIVE_TIMEOUT{400};

struct WatchHandle {
  std::unique_ptr<platform::FolderWatcher> watcher;
  std::shared_ptr<std::atomic<bool>> stop;
};

// Counts the watch threads still running, so that the registry can outlast them.
struct WatchThreads {
  std::mutex mutex;
  std::condition_variable ended;
  size_t running = 0;
};

struct WatcherState {
  WatcherState();
  // Stops every watch and waits for their threads, which emit through the application handle.
  ~WatcherState();
  WatcherState(const WatcherState&) = delete;
  WatcherState& operator=(const WatcherState&) = delete;

  std::mutex mutex;
  std::map<std::string, WatchHandle> watches;
  std::shared_ptr<WatchThreads> threads;
};

// The payload of "watcher://file-ready".
struct FileReadyPayload {
  std::string link_id;
  std::string path;
  std::string rel_path;
  uint64_t size = 0;
  uint64_t mtime_ms = 0;
};
void to_json(bridge::OrderedJson& j, const FileReadyPayload& payload);

inline constexpr std::string_view FILE_READY_EVENT = "watcher://file-ready";

Status start_watch(AppHandle& app, WatcherState& watches, std::string link_id, std::string root,
                   uint64_t stable_ms);
Status stop_watch(WatcherState& watches, std::string link_id);
Status stop_all_watches(WatcherState& watches);
Result<std::vector<std::string>> active_watches(WatcherState& watches);

// Takes the link's watch out of the registry, if it has one, and stops it.
void remove_watch(WatcherState& watches, const std::string& link_id);

// The folder watcher's callback: hands the report to the watch's thread, or drops it when that
// thread is gone.
void forward_notification(const WatchSender& sender, WatchItem item);

// What a watch's thread remembers: the photos waiting for their size to settle and the photos it
// has announced. Used by one thread only.
class WatchedFiles {
 public:
  using Clock = std::chrono::steady_clock;

  struct Ready {
    std::string path;
    uint64_t size = 0;  // the size that stayed the same
  };

  explicit WatchedFiles(uint64_t stable_ms) : stable_ms_(stable_ms) {}

  // A path of a change notification: a photo for upload that was not announced yet and is a
  // regular file now is recorded with its size, and its wait starts over. When nothing is there
  // any more, what waits at the path or below it (a folder removed or moved away) is forgotten.
  void note(const std::filesystem::path& path, Clock::time_point now);

  // One check: takes out the photos whose size has stayed the recorded one for the stability
  // time and counts them announced; a photo whose size changed is recorded again, and one that is
  // gone is forgotten.
  std::vector<Ready> check(Clock::time_point now);

  size_t pending_count() const { return pending_.size(); }

 private:
  struct Pending {
    uint64_t size = 0;
    Clock::time_point since;
  };

  void forget_at_and_below(const std::string& path);

  uint64_t stable_ms_;
  // Ordered, so that what lies below a folder is one range.
  std::map<std::string, Pending> pending_;
  std::unordered_set<std::string> announced_;
};

// The body of a watch's thread: announces each new photo once its size has stayed the same for
// the stability time. Ends when it finds `stop` set.
void watch_loop(WatchReceiver receiver, AppHandle& app, std::string link_id,
                std::filesystem::path root, uint64_t stable_ms,
                std::shared_ptr<std::atomic<bool>> stop);

// ---- outcome folders ----

enum class IngestOutcome { success, duplicate, error };

// The outcome that a word names, compared exactly; any other word is an error.
IngestOutcome parse_outcome(std::string_view word);
std::string_view outcome_folder_name(IngestOutcome outcome);

// Where the photo goes in its outcome folder: its own name, or a time-stamped one when that is
// taken.
std::filesystem::path outcome_target(const std::filesystem::path& photo, std::string_view outcome);

Result<std::string> move_ingested(std::string path, std::string outcome);

}  // namespace snapvale
