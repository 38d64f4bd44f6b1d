/*
 * Runs the folder watcher against real folders and inotify, and checks which paths, kinds of
 * change and errors it reports. Reports arrive on the watcher's own thread, where a collector
 * records them under a lock; the test thread changes files and then waits on the collector until
 * the expected reports are in. That something is not reported is mostly checked after waiting for
 * a later change. A replacement for inotify_add_watch shares a counter with the tests, which lets
 * them run out of watches at a chosen moment. A collector must outlive the watcher that reports to
 * it.
 */
#include "platform/fs_watch.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>

#include "support/support.hpp"

namespace fs = std::filesystem;

namespace {
// How many more watches the system grants; negative means no limit of our own.
std::atomic<int> watches_left{-1};
}  // namespace

// Stands in for the system call so that tests can run out of watch descriptors.
extern "C" int inotify_add_watch(int fd, const char* name, uint32_t mask) noexcept {
  using Fn = int (*)(int, const char*, uint32_t);
  // RTLD_NEXT finds the next definition after this one, which is the C library's; a plain call by
  // name would come back here. The static is set once, even when threads race for it.
  static Fn real = reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, "inotify_add_watch"));
  int left = watches_left.load();
  // Takes one watch from the counter. A failed exchange reloads `left`, and the loop ends once a
  // watch is taken or none can be. After success `left` keeps the old value: the last grant moves
  // the counter from 1 to 0 but leaves `left` at 1, so it is not refused below.
  while (left > 0 && !watches_left.compare_exchange_weak(left, left - 1)) {
  }
  if (left == 0) {
    // The kernel gives the same error when the user's watch limit is reached.
    errno = ENOSPC;
    return -1;
  }
  return real(fd, name, mask);
}

namespace snapvale {
namespace {

using platform::ChangeKind;
using platform::ChangeNotification;
using platform::WatchError;
using platform::WatchReport;
using testing::TempDir;
using testing::write_file;

// An upper bound: a wait returns as soon as its condition holds, so only a failing test takes this
// long.
constexpr auto WAIT = std::chrono::seconds(30);

// Collects what a watcher reports.
class Collector {
 public:
  // The callback keeps a pointer to this collector. Tests declare the collector before the
  // watcher, so that the watcher is destroyed first.
  platform::WatchCallback callback() {
    return [this](WatchReport report) {
      // Called before the lock is taken, so a gate that blocks the watcher's thread does not block
      // a test that reads the collector.
      if (gate_) gate_();
      std::lock_guard lock(mutex_);
      if (auto* note = std::get_if<ChangeNotification>(&report)) {
        // A rename carries two paths, and its kind is recorded under both.
        for (const auto& p : note->paths) kinds_[p.native()].insert(note->kind);
        notes_.push_back(*note);
      } else {
        errors_.push_back(std::get<WatchError>(report).text);
      }
      changed_.notify_all();
    };
  }

  // Runs on the watcher's thread before each report is recorded.
  void set_gate(std::function<void()> gate) { gate_ = std::move(gate); }

  // `done` runs under the collector's lock.
  bool wait(const std::function<bool()>& done) {
    // The condition must read the fields directly: calling saw() or kinds() from it would lock the
    // same mutex twice. The answer is false if the time runs out first.
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, WAIT, done);
  }
  // Whatever the kind of change, a path counts once it has been reported, and further paths do no
  // harm.
  bool wait_for_paths(const std::vector<fs::path>& paths) {
    return wait([&] {
      for (const auto& p : paths) {
        if (!kinds_.contains(p.native())) return false;
      }
      return true;
    });
  }
  bool wait_for_kind(const fs::path& p, ChangeKind kind) {
    return wait([&] {
      auto it = kinds_.find(p.native());
      return it != kinds_.end() && it->second.contains(kind);
    });
  }
  bool wait_for_error() {
    return wait([&] { return !errors_.empty(); });
  }

  bool saw(const fs::path& p) {
    std::lock_guard lock(mutex_);
    return kinds_.contains(p.native());
  }
  std::set<ChangeKind> kinds(const fs::path& p) {
    std::lock_guard lock(mutex_);
    auto it = kinds_.find(p.native());
    return it == kinds_.end() ? std::set<ChangeKind>{} : it->second;
  }
  std::vector<ChangeNotification> notes() {
    std::lock_guard lock(mutex_);
    return notes_;
  }
  std::vector<std::string> errors() {
    std::lock_guard lock(mutex_);
    return errors_;
  }
  std::vector<std::string> paths_under(const fs::path& dir) {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& [p, k] : kinds_) {
      // The added slash keeps siblings out: for `/t/out`, the path `/t/out/a` matches but
      // `/t/outside/a` does not. The folder itself is not included either.
      if (p.starts_with(dir.native() + "/")) out.push_back(p);
    }
    return out;
  }

 private:
  // Read without the mutex, so it has to be set before a watcher can report.
  std::function<void()> gate_;
  // Guards the maps and lists below, which the watcher's thread fills while the test reads.
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, std::set<ChangeKind>> kinds_;
  // Keeps whole notifications in order of arrival, since `kinds_` loses which paths came together.
  std::vector<ChangeNotification> notes_;
  std::vector<std::string> errors_;
};

// Uses EXPECT because the ASSERT macros cannot return from a function that has a result.
std::unique_ptr<platform::FolderWatcher> watching(Collector& collector, const fs::path& root) {
  auto created = platform::create_folder_watcher(collector.callback());
  EXPECT_TRUE(created.ok()) << (created.ok() ? "" : created.error());
  auto watcher = std::move(created.value());
  auto watched = watcher->watch(root);
  EXPECT_TRUE(watched.ok()) << (watched.ok() ? "" : watched.error());
  return watcher;
}

// For `/proc/self/fd` the count includes the descriptor that the iteration itself opens. It is
// there in each count, so comparing two counts is still exact.
size_t entries_in(const fs::path& dir) {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++n;
  return n;
}

TEST(FolderWatcher, ReportsChangesWithFullPathsBelowTheRootAsGiven) {
  TempDir tmp;
  fs::create_directories(tmp / "shoot/card");
  Collector seen;
  auto watcher = watching(seen, tmp / "shoot");

  const fs::path a = tmp / "shoot/card/a.jpg";
  const fs::path b = tmp / "shoot/card/b.jpg";
  write_file(a, "photo");
  fs::rename(a, b);
  fs::remove(b);
  // The removal is the last change, and inotify keeps the order of events, so the checks below can
  // rely on the earlier ones being in.
  ASSERT_TRUE(seen.wait_for_kind(b, ChangeKind::remove));

  EXPECT_TRUE(seen.kinds(a).contains(ChangeKind::create));
  EXPECT_TRUE(seen.kinds(a).contains(ChangeKind::modify));
  bool rename_pair = false;
  for (const auto& note : seen.notes()) {
    if (note.kind == ChangeKind::rename && note.paths == std::vector<fs::path>{a, b}) {
      rename_pair = true;
    }
  }
  EXPECT_TRUE(rename_pair) << "a rename inside the tree carries both names, old first";
}

TEST(FolderWatcher, EntriesPresentAtTheStartAreNotReported) {
  TempDir tmp;
  write_file(tmp / "old/a.jpg", "x");
  Collector seen;
  auto watcher = watching(seen, tmp.path());
  write_file(tmp / "old/new.jpg", "x");
  // The new file shares a folder with the old one, so its report shows that the folder is watched
  // before the old file's absence is checked.
  ASSERT_TRUE(seen.wait_for_paths({tmp / "old/new.jpg"}));
  EXPECT_FALSE(seen.saw(tmp / "old/a.jpg"));
}

TEST(FolderWatcher, FilesWrittenIntoNewNestedFoldersAtOnceAreAllReported) {
  TempDir tmp;
  Collector seen;
  auto watcher = watching(seen, tmp.path());

  // The files land before the watcher can have watched the new folders.
  fs::create_directories(tmp / "a/b/c");
  std::vector<fs::path> files;
  for (int i = 0; i < 150; ++i) {
    files.push_back(tmp / "a/b/c" / fmt::format("IMG_{}.jpg", i));
    write_file(files.back(), "x");
  }
  files.push_back(tmp / "a/top.jpg");
  write_file(files.back(), "x");
  EXPECT_TRUE(seen.wait_for_paths(files));
}

TEST(FolderWatcher, FolderMovedInIsListedAndWatchedMovedOutIsDropped) {
  TempDir tmp;
  fs::create_directories(tmp / "root");
  write_file(tmp / "outside/x/1.jpg", "1");
  write_file(tmp / "outside/x/sub/2.jpg", "2");
  Collector seen;
  auto watcher = watching(seen, tmp / "root");

  // The move happens as one change to `root`; the files inside are not created there. Their paths
  // can only become known by listing the folder that arrived.
  fs::rename(tmp / "outside/x", tmp / "root/x");
  ASSERT_TRUE(seen.wait_for_paths({tmp / "root/x/1.jpg", tmp / "root/x/sub/2.jpg"}));
  write_file(tmp / "root/x/sub/3.jpg", "3");
  ASSERT_TRUE(seen.wait_for_paths({tmp / "root/x/sub/3.jpg"}));

  fs::rename(tmp / "root/x", tmp / "outside/y");
  // An inotify watch follows the folder and not its path. If it were kept, this file would be
  // reported under the old name, `root/x/sub/4.jpg`.
  write_file(tmp / "outside/y/sub/4.jpg", "4");
  write_file(tmp / "root/after.jpg", "s");
  // Written last, this file serves as a marker: once it is reported, an event for `4.jpg` would
  // have come before it.
  ASSERT_TRUE(seen.wait_for_paths({tmp / "root/after.jpg"}));
  EXPECT_FALSE(seen.saw(tmp / "root/x/sub/4.jpg")) << "a folder that left the tree is not watched";
  EXPECT_TRUE(seen.paths_under(tmp / "outside").empty());
}

TEST(FolderWatcher, RenamedFolderReportsUnderItsNewName) {
  TempDir tmp;
  fs::create_directories(tmp / "a/deep");
  Collector seen;
  auto watcher = watching(seen, tmp.path());

  fs::rename(tmp / "a", tmp / "b");
  write_file(tmp / "b/new.jpg", "x");
  write_file(tmp / "b/deep/z.jpg", "x");
  // The watches on both folders survive the rename, so the path remembered for `a` and for `deep`
  // below it has to change, or the files would appear under `a`.
  ASSERT_TRUE(seen.wait_for_paths({tmp / "b/new.jpg", tmp / "b/deep/z.jpg"}));
  EXPECT_FALSE(seen.saw(tmp / "a/new.jpg"));
  EXPECT_FALSE(seen.saw(tmp / "a/deep/z.jpg"));
}

TEST(FolderWatcher, DeletedSubFolderCanComeBack) {
  TempDir tmp;
  write_file(tmp / "d/e/old.jpg", "x");
  Collector seen;
  auto watcher = watching(seen, tmp.path());

  fs::remove_all(tmp / "d");
  // Waiting here makes sure the removal has been handled before a new folder takes the same name.
  ASSERT_TRUE(seen.wait_for_kind(tmp / "d", ChangeKind::remove));
  write_file(tmp / "d/e/again.jpg", "x");
  EXPECT_TRUE(seen.wait_for_paths({tmp / "d/e/again.jpg"}));
  // Losing a folder below the root is an ordinary change; only a lost root is expected to give an
  // error.
  EXPECT_TRUE(seen.errors().empty());
}

TEST(FolderWatcher, RemovedRootIsReportedAsAnError) {
  TempDir tmp;
  fs::create_directories(tmp / "root/sub");
  Collector seen;
  auto watcher = watching(seen, tmp / "root");
  fs::remove_all(tmp / "root");
  ASSERT_TRUE(seen.wait_for_error());
  EXPECT_NE(seen.errors().front().find(tmp.path().native()), std::string::npos);
}

TEST(FolderWatcher, QueueOverflowRelistsTheTreeAndLosesNothing) {
  TempDir tmp;
  Collector seen;
  // Hold the watcher's thread on its first report so that the kernel's queue overflows.
  std::mutex gate_mutex;
  std::condition_variable gate_open;
  bool open = false;
  std::atomic<bool> first{true};
  seen.set_gate([&] {
    // The exchange answers true once, so the first report waits and later ones pass straight
    // through.
    if (!first.exchange(false)) return;
    std::unique_lock lock(gate_mutex);
    gate_open.wait(lock, [&] { return open; });
  });
  auto watcher = watching(seen, tmp.path());

  // This file causes the report that stops the watcher's thread; everything written after it piles
  // up in the kernel.
  write_file(tmp / "first.jpg", "x");
  std::vector<fs::path> files{tmp / "first.jpg"};
  // Each file gives at least two notifications; together far more than the queue holds.
  for (int i = 0; i < 10000; ++i) {
    // 10000 files with two events each make 20000, while the usual queue limit is 16384.
    files.push_back(tmp / fmt::format("f{}.jpg", i));
    write_file(files.back(), "x");
  }
  for (int i = 0; i < 50; ++i) {
    files.push_back(tmp / "late/deeper" / fmt::format("g{}.jpg", i));
    write_file(files.back(), "x");
  }
  {
    // Changed under the mutex so that the waiting thread cannot miss the wake-up between its check
    // and its sleep.
    std::lock_guard lock(gate_mutex);
    open = true;
  }
  gate_open.notify_all();

  EXPECT_TRUE(seen.wait_for_paths(files));
  bool relisted = false;
  for (const auto& note : seen.notes()) {
    // There are 10051 files by now, so a single rescan note with more than 10000 paths means the
    // whole tree was listed and not just a part.
    if (note.kind == ChangeKind::rescan && note.paths.size() > 10000) relisted = true;
  }
  EXPECT_TRUE(relisted);
  // The folders created while notifications were lost are watched after the re-listing.
  write_file(tmp / "late/deeper/after.jpg", "x");
  EXPECT_TRUE(seen.wait_for_paths({tmp / "late/deeper/after.jpg"}));
}

TEST(FolderWatcher, RunningOutOfWatchesRefusesTheTreeOrReportsAnError) {
  TempDir tmp;
  fs::create_directories(tmp / "root/a");
  fs::create_directories(tmp / "root/b");
  write_file(tmp / "outside/new/1.jpg", "1");
  write_file(tmp / "outside/new/sub/2.jpg", "2");

  {
    // The root is granted, one of its two sub-folders is not: a partial watch is refused.
    watches_left = 2;
    Collector seen;
    auto created = platform::create_folder_watcher(seen.callback());
    ASSERT_TRUE(created.ok());
    auto watched = (*created)->watch(tmp / "root");
    // The limit is lifted before the checks, because a failing ASSERT leaves the test at once and
    // the counter is shared with the tests that follow.
    watches_left = -1;
    ASSERT_FALSE(watched.ok());
    EXPECT_EQ(watched.error(), "inotify watch limit reached (fs.inotify.max_user_watches)");
  }
  {
    // Later, a folder that cannot be watched is reported as an error and still listed.
    Collector seen;
    auto watcher = watching(seen, tmp / "root");
    // Set only after the tree is watched, so the existing watches stay and just new ones are
    // refused.
    watches_left = 0;
    fs::rename(tmp / "outside/new", tmp / "root/new");
    // Listing a folder takes no watch, so its files are still found, even those in `sub`.
    EXPECT_TRUE(seen.wait_for_paths({tmp / "root/new/1.jpg", tmp / "root/new/sub/2.jpg"}));
    ASSERT_TRUE(seen.wait_for_error());
    // Lifted only after the error is in; sooner, the new folder might still be granted a watch.
    watches_left = -1;
    // The first error names the folder that was moved in, not the one below it.
    EXPECT_EQ(seen.errors().front(),
              "watch " + (tmp / "root/new").native() +
                  ": inotify watch limit reached (fs.inotify.max_user_watches)");
    // The folders it could watch still report.
    write_file(tmp / "root/a/later.jpg", "x");
    EXPECT_TRUE(seen.wait_for_paths({tmp / "root/a/later.jpg"}));
  }
}

TEST(FolderWatcher, RootThatIsNoFolderIsRefused) {
  TempDir tmp;
  write_file(tmp / "file.jpg", "x");
  struct Case {
    fs::path root;
    std::string text;
  } cases[] = {
      {tmp / "missing", "No such file or directory"},
      {tmp / "file.jpg", "Not a directory"},
  };
  for (const auto& c : cases) {
    Collector seen;
    auto created = platform::create_folder_watcher(seen.callback());
    ASSERT_TRUE(created.ok());
    auto watched = (*created)->watch(c.root);
    ASSERT_FALSE(watched.ok()) << c.root;
    EXPECT_EQ(watched.error(), c.text);
  }
}

TEST(FolderWatcher, ReleaseEndsItsThreadDescriptorsAndCallback) {
  TempDir tmp;
  for (int i = 0; i < 20; ++i) fs::create_directories(tmp / fmt::format("d{}", i) / "e");
  // Both counts are taken before the watcher exists, to compare with after it has gone.
  const size_t fds = entries_in("/proc/self/fd");
  const size_t threads = entries_in("/proc/self/task");

  // The callback holds a copy of this pointer, so the use count tells whether the callback, or a
  // copy of it, is still alive.
  auto token = std::make_shared<int>(0);
  std::atomic<int> calls{0};
  {
    auto created =
        platform::create_folder_watcher([token, &calls](WatchReport) { calls.fetch_add(1); });
    ASSERT_TRUE(created.ok());
    ASSERT_TRUE((*created)->watch(tmp.path()).ok());
    EXPECT_GT(entries_in("/proc/self/task"), threads);
    EXPECT_GT(token.use_count(), 1);
  }
  EXPECT_EQ(token.use_count(), 1) << "the callback is released with the watcher";
  EXPECT_EQ(entries_in("/proc/self/fd"), fds);
  EXPECT_EQ(entries_in("/proc/self/task"), threads);
  // Read once the watcher is gone, so reports made during its life do not matter.
  const int before = calls.load();
  write_file(tmp / "d0/e/late.jpg", "x");
  // A call that should not come gives nothing to wait for, so a fixed pause gives a leftover
  // thread time to show itself.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(calls.load(), before);
}

}  // namespace
}  // namespace snapvale
