// The folder watcher on Linux: one inotify watch per folder of the tree. inotify is not
// recursive, so a folder that appears is watched first and listed after, and what the listing
// finds is reported: files written before its watch existed are not missed. When the kernel's
// queue overflows, the whole tree is listed again and every file reported.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "files.hpp"
#include "platform/fs_watch.hpp"
#include "text.hpp"

namespace snapvale::platform {

namespace {

namespace fs = std::filesystem;

constexpr uint32_t WATCH_MASK = IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_MOVED_FROM |
                                IN_MOVED_TO | IN_DELETE | IN_MOVE_SELF | IN_ONLYDIR;

// The half of a move whose other half may still be in the queue.
constexpr int MOVE_PAIR_WAIT_MS = 20;

// Reads taken in one go before what they gave is delivered.
constexpr int READS_PER_WAKE = 16;

std::string watch_error_text(int err) {
  // The system's own text for ENOSPC speaks of disk space, which misleads here.
  if (err == ENOSPC) return "inotify watch limit reached (fs.inotify.max_user_watches)";
  return errno_text(err);
}

// Whether `path` is `dir` or lies below it, comparing the texts as this watcher builds them.
bool is_within(const std::string& path, const std::string& dir) {
  if (!path.starts_with(dir)) return false;
  return path.size() == dir.size() || path[dir.size()] == '/' || dir.ends_with('/');
}

bool is_directory_entry(const fs::path& dir, const dirent& entry) {
  if (entry.d_type == DT_DIR) return true;
  if (entry.d_type != DT_UNKNOWN) return false;
  struct stat st {};
  return ::lstat((dir / entry.d_name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

class InotifyWatcher final : public FolderWatcher {
 public:
  InotifyWatcher(int inotify_fd, int wake_fd, WatchCallback callback)
      : inotify_fd_(inotify_fd), wake_fd_(wake_fd), callback_(std::move(callback)) {}

  ~InotifyWatcher() override {
    stopping_ = true;
    wake();
    if (thread_.joinable()) thread_.join();
    // Closing the inotify descriptor removes every watch it holds.
    ::close(inotify_fd_);
    ::close(wake_fd_);
  }

  void start() {
    thread_ = std::thread([this] { run(); });
  }

  Status watch(const fs::path& root) override {
    std::vector<WatchReport> reports;
    {
      std::lock_guard lock(mutex_);
      TreeResult added = add_tree(root, true, nullptr, reports, nullptr);
      if (added.top_error != 0) return fail(watch_error_text(added.top_error));
      if (added.limit_reached) {
        // A tree watched only in part would miss photos without a word: refuse it whole.
        forget_tree(root.native());
        return fail(watch_error_text(ENOSPC));
      }
      roots_.push_back(root);
      for (auto& r : reports) queued_.push_back(std::move(r));
    }
    if (!reports.empty()) wake();
    return {};
  }

 private:
  struct TreeResult {
    int top_error = 0;
    bool limit_reached = false;
  };

  struct MovedOut {
    fs::path from;
    bool directory = false;
  };

  void wake() {
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_fd_, &one, sizeof one);
  }

  void run() {
    alignas(inotify_event) char buffer[64 * 1024];
    for (;;) {
      pollfd fds[2] = {{inotify_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
      int n = ::poll(fds, 2, -1);
      if (stopping_) return;
      if (n < 0) {
        if (errno == EINTR) continue;
        callback_(WatchError{"poll: " + errno_text(errno)});
        return;
      }
      std::vector<WatchReport> out;
      bool broken = false;
      {
        std::lock_guard lock(mutex_);
        if (fds[1].revents & POLLIN) {
          uint64_t count;
          [[maybe_unused]] auto r = ::read(wake_fd_, &count, sizeof count);
          for (auto& q : queued_) out.push_back(std::move(q));
          queued_.clear();
        }
        if (fds[0].revents & POLLIN) broken = !read_events(buffer, sizeof buffer, out);
      }
      for (auto& report : out) {
        if (stopping_) return;
        callback_(std::move(report));
      }
      if (broken) return;
    }
  }

  // Reads what the queue holds and turns it into reports. False when reading failed for good.
  bool read_events(char* buffer, size_t size, std::vector<WatchReport>& out) {
    bool ok = true;
    for (int i = 0; i < READS_PER_WAKE && ok; ++i) {
      ssize_t n = read_some(buffer, size, out, ok);
      if (n <= 0) break;
    }
    // A move's two halves come one after the other; wait briefly for a missing second half.
    while (ok && !moved_out_.empty() && !overflowed_) {
      pollfd fd{inotify_fd_, POLLIN, 0};
      if (::poll(&fd, 1, MOVE_PAIR_WAIT_MS) <= 0) break;
      if (read_some(buffer, size, out, ok) <= 0) break;
    }
    if (overflowed_) {
      overflowed_ = false;
      moved_out_.clear();
      rescan_all(out);
    } else {
      finish_moves(out);
    }
    return ok;
  }

  ssize_t read_some(char* buffer, size_t size, std::vector<WatchReport>& out, bool& ok) {
    ssize_t n = ::read(inotify_fd_, buffer, size);
    if (n < 0) {
      if (errno != EAGAIN && errno != EINTR) {
        out.push_back(WatchError{"read inotify: " + errno_text(errno)});
        ok = false;
      }
      return n;
    }
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      handle(*event, out);
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
    return n;
  }

  void handle(const inotify_event& event, std::vector<WatchReport>& out) {
    if (event.mask & IN_Q_OVERFLOW) {
      overflowed_ = true;
      return;
    }
    // The two halves of a move follow each other in the queue: anything else after the first
    // half means the folder left the tree, and what its watches report now happens outside.
    if (!moved_out_.empty() && !((event.mask & IN_MOVED_TO) && moved_out_.contains(event.cookie))) {
      finish_moves(out);
    }
    auto it = dirs_.find(event.wd);
    if (it == dirs_.end()) return;
    const fs::path dir = it->second;
    if (event.mask & IN_IGNORED) {
      if (is_root(dir)) {
        out.push_back(WatchError{fmt::format("watch {}: the folder is gone", path_text(dir))});
      }
      forget(event.wd);
      return;
    }
    if (event.len == 0 || event.name[0] == '\0') {
      if ((event.mask & IN_MOVE_SELF) && is_root(dir)) {
        out.push_back(WatchError{fmt::format("watch {}: the folder was moved", path_text(dir))});
      }
      return;
    }
    const fs::path path = dir / event.name;
    const bool directory = event.mask & IN_ISDIR;
    if (event.mask & IN_MOVED_FROM) {
      moved_out_[event.cookie] = MovedOut{path, directory};
    } else if (event.mask & IN_MOVED_TO) {
      auto from = moved_out_.find(event.cookie);
      if (from != moved_out_.end()) {
        if (from->second.directory) rename_tree(from->second.from.native(), path.native());
        out.push_back(ChangeNotification{ChangeKind::rename, {from->second.from, path}});
        moved_out_.erase(from);
      } else {
        out.push_back(ChangeNotification{ChangeKind::rename, {path}});
        if (directory) add_new_tree(path, out);
      }
    } else if (event.mask & IN_CREATE) {
      out.push_back(ChangeNotification{ChangeKind::create, {path}});
      if (directory) add_new_tree(path, out);
    } else if (event.mask & IN_DELETE) {
      out.push_back(ChangeNotification{ChangeKind::remove, {path}});
    } else if (event.mask & (IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB)) {
      out.push_back(ChangeNotification{ChangeKind::modify, {path}});
    }
  }

  // Moves whose second half never came left the tree.
  void finish_moves(std::vector<WatchReport>& out) {
    for (auto& [cookie, moved] : moved_out_) {
      if (moved.directory) forget_tree(moved.from.native());
      out.push_back(ChangeNotification{ChangeKind::rename, {moved.from}});
    }
    moved_out_.clear();
  }

  void add_new_tree(const fs::path& dir, std::vector<WatchReport>& out) {
    std::vector<fs::path> files;
    add_tree(dir, false, &files, out, nullptr);
    if (!files.empty()) out.push_back(ChangeNotification{ChangeKind::rescan, std::move(files)});
  }

  // Watches `top` and every real folder below it, each before it is listed; collects the other
  // entries into `files` when given, and the watch descriptors into `seen`.
  TreeResult add_tree(const fs::path& top, bool follow_top, std::vector<fs::path>* files,
                      std::vector<WatchReport>& out, std::unordered_set<int>* seen) {
    TreeResult result;
    std::vector<fs::path> stack{top};
    bool first = true;
    while (!stack.empty() && !stopping_) {
      fs::path dir = std::move(stack.back());
      stack.pop_back();
      const bool is_top = first;
      first = false;
      int wd = add_one(dir, is_top && follow_top);
      if (wd < 0) {
        int err = -wd;
        if (is_top) result.top_error = err;
        if (err == ENOSPC) result.limit_reached = true;
        if (is_top && files == nullptr) return result;
        // Gone or replaced by a file meanwhile: nothing to report.
        if (err == ENOENT || err == ENOTDIR) continue;
        out.push_back(
            WatchError{fmt::format("watch {}: {}", path_text(dir), watch_error_text(err))});
      } else if (seen) {
        seen->insert(wd);
      }
      DIR* d = ::opendir(dir.c_str());
      if (d == nullptr) continue;
      while (const dirent* entry = ::readdir(d)) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) {
          continue;
        }
        if (is_directory_entry(dir, *entry)) {
          stack.push_back(dir / entry->d_name);
        } else if (files) {
          files->push_back(dir / entry->d_name);
        }
      }
      ::closedir(d);
    }
    return result;
  }

  // The watch descriptor, or minus the error number.
  int add_one(const fs::path& dir, bool follow) {
    int wd =
        ::inotify_add_watch(inotify_fd_, dir.c_str(), WATCH_MASK | (follow ? 0 : IN_DONT_FOLLOW));
    if (wd < 0) return -errno;
    auto known = dirs_.find(wd);
    if (known != dirs_.end() && known->second != dir) {
      // The same folder under a new name (moved while its notifications were lost).
      auto by_path = wds_.find(known->second.native());
      if (by_path != wds_.end() && by_path->second == wd) wds_.erase(by_path);
    }
    dirs_[wd] = dir;
    wds_[dir.native()] = wd;
    return wd;
  }

  void forget(int wd) {
    auto it = dirs_.find(wd);
    if (it == dirs_.end()) return;
    auto by_path = wds_.find(it->second.native());
    if (by_path != wds_.end() && by_path->second == wd) wds_.erase(by_path);
    dirs_.erase(it);
  }

  void forget_tree(const std::string& top) {
    std::vector<int> gone;
    for (const auto& [wd, path] : dirs_) {
      if (is_within(path.native(), top)) gone.push_back(wd);
    }
    for (int wd : gone) {
      ::inotify_rm_watch(inotify_fd_, wd);
      forget(wd);
    }
  }

  void rename_tree(const std::string& from, const std::string& to) {
    for (auto& [wd, path] : dirs_) {
      const std::string& old = path.native();
      if (!is_within(old, from)) continue;
      fs::path renamed = to + old.substr(from.size());
      auto by_path = wds_.find(old);
      if (by_path != wds_.end() && by_path->second == wd) wds_.erase(by_path);
      wds_[renamed.native()] = wd;
      path = std::move(renamed);
    }
  }

  // After lost notifications: watch what is new, drop what is gone, report every file.
  void rescan_all(std::vector<WatchReport>& out) {
    std::unordered_set<int> seen;
    std::vector<fs::path> files;
    for (const auto& root : roots_) {
      TreeResult r = add_tree(root, true, &files, out, &seen);
      if (r.top_error != 0) {
        out.push_back(WatchError{
            fmt::format("watch {}: {}", path_text(root), watch_error_text(r.top_error))});
      }
    }
    std::vector<int> stale;
    for (const auto& [wd, path] : dirs_) {
      if (!seen.contains(wd)) stale.push_back(wd);
    }
    for (int wd : stale) {
      ::inotify_rm_watch(inotify_fd_, wd);
      forget(wd);
    }
    out.push_back(ChangeNotification{ChangeKind::rescan, std::move(files)});
  }

  bool is_root(const fs::path& dir) const {
    for (const auto& root : roots_) {
      if (root == dir) return true;
    }
    return false;
  }

  const int inotify_fd_;
  const int wake_fd_;
  WatchCallback callback_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;

  std::mutex mutex_;  // everything below
  std::vector<fs::path> roots_;
  std::unordered_map<int, fs::path> dirs_;
  std::unordered_map<std::string, int> wds_;
  std::unordered_map<uint32_t, MovedOut> moved_out_;
  std::vector<WatchReport> queued_;
  bool overflowed_ = false;
};

}  // namespace

Result<std::unique_ptr<FolderWatcher>> create_folder_watcher(WatchCallback callback) {
  int inotify_fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (inotify_fd < 0) return fail(errno_text(errno));
  int wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake_fd < 0) {
    int err = errno;
    ::close(inotify_fd);
    return fail(errno_text(err));
  }
  auto watcher = std::make_unique<InotifyWatcher>(inotify_fd, wake_fd, std::move(callback));
  try {
    watcher->start();
  } catch (const std::system_error& e) {
    return fail(e.code().message());
  }
  return std::unique_ptr<FolderWatcher>(std::move(watcher));
}

}  // namespace snapvale::platform
