/*
 * Exercises the file layer of the platform code against a real file system, mostly inside a fresh
 * temporary folder per test. Each test puts files, folders, links or a FIFO in place, makes the
 * calls and compares the answers, largely errno values with 0 for success, with what is then on
 * disk. Failures that are hard to meet naturally are forced: a child process with a file size
 * limit, a device that is full, or a stream of signals during a write. Descriptor ownership is
 * checked by asking the kernel whether a number is still in use.
 */
#include "platform/fs.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include "support/support.hpp"
#include "tree_walk.hpp"

namespace snapvale {
namespace {

namespace fs = std::filesystem;
using platform::ScopedFd;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// F_GETFD changes nothing and fails on a number that is not in use. It cannot tell whose file the
// number stands for, so a number that was closed and given out again counts as open.
bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

int open_for_test(const fs::path& path) { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); }

// Runs `body` in a child process whose files cannot grow past `limit` bytes (a write that would
// pass it is cut short, the next one fails with EFBIG); answers what `body` answered.
int with_file_size_limit(rlim_t limit, const std::function<int()>& body) {
  // The limit cannot be raised again by an ordinary process once the hard value is lowered, so a
  // child takes it. The child works on a copy of the memory: what `body` assigns to captured
  // variables is lost, and only files and the exit status come back.
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The default action of SIGXFSZ ends the process; with the signal ignored, the write returns
    // EFBIG instead.
    std::signal(SIGXFSZ, SIG_IGN);
    const rlimit cap{limit, limit};
    ::setrlimit(RLIMIT_FSIZE, &cap);
    ::_exit(body());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // An exit status keeps 8 bits, so `body` must answer with 0 to 255, which the errno values used
  // here fit. A child ended by a signal gives -1, which no such answer can equal.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// ---- the scoped descriptor ----

TEST(ScopedFd, ClosesItsDescriptorOnceWhereverItMoves) {
  TempDir tmp;
  write_file(tmp / "a", "a");
  write_file(tmp / "b", "b");
  int first = -1;
  int reused = -1;
  {
    ScopedFd a(open_for_test(tmp / "a"));
    first = a.get();
    ScopedFd c(open_for_test(tmp / "b"));
    // Noted before the move, because afterwards `c` holds the other number and this one could not
    // be asked for.
    const int replaced = c.get();
    ASSERT_TRUE(a.valid() && c.valid());
    {
      // `b` lives in an inner scope so that its destructor runs while `c` still owns the
      // descriptor; a moved-from owner that closed it would show in the checks below.
      ScopedFd b(std::move(a));
      EXPECT_EQ(b.get(), first);
      c = std::move(b);  // closes what c held
    }
    EXPECT_FALSE(a.valid());
    EXPECT_FALSE(is_open(replaced));
    // The owners it left ended without closing it.
    EXPECT_TRUE(is_open(first));
    EXPECT_EQ(c.get(), first);

    EXPECT_EQ(c.close(), 0);
    EXPECT_FALSE(is_open(first));
    // The lowest free number goes to the next file opened: owners that have let go of it must not
    // close it again when they end.
    reused = open_for_test(tmp / "a");
    // This needs both numbers to be free. If `first` is 5 and `replaced` is 6, both are closed by
    // now and the next open gives 5.
    ASSERT_EQ(reused, first);
  }
  // By now `a`, `b` and `c` have all ended. Had one of them remembered the old number, it would
  // have closed this unrelated file.
  EXPECT_TRUE(is_open(reused));
  ::close(reused);
}

TEST(ScopedFd, ReleaseHandsOverAndCloseAnswersOnce) {
  TempDir tmp;
  write_file(tmp / "f", "f");
  int released = -1;
  {
    ScopedFd fd(open_for_test(tmp / "f"));
    released = fd.release();
    EXPECT_FALSE(fd.valid());
  }
  // The owner has ended without closing the number, so closing it is now up to the caller of
  // release().
  EXPECT_TRUE(is_open(released));
  ::close(released);

  ScopedFd fd(open_for_test(tmp / "f"));
  const int number = fd.get();
  EXPECT_EQ(fd.close(), 0);
  EXPECT_FALSE(fd.valid());
  EXPECT_FALSE(is_open(number));
  // A second close answers 0 rather than an error, although there is no descriptor left to close.
  EXPECT_EQ(fd.close(), 0);
}

// ---- writing ----

TEST(WriteAll, GoesOnThroughInterruptedAndShortWrites) {
  // A handler without SA_RESTART: a signal cuts a blocked write short, or fails it with EINTR.
  struct sigaction quiet {};
  struct sigaction before {};
  // The handler does nothing but has to exist: an ignored signal would not interrupt a blocked
  // call.
  quiet.sa_handler = [](int) {};
  sigemptyset(&quiet.sa_mask);
  ASSERT_EQ(::sigaction(SIGUSR1, &quiet, &before), 0);

  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  // 4 MiB is far more than a pipe holds by default, so the writer has to block many times and
  // gives the signals calls to interrupt.
  std::string data(4 << 20, '\0');
  // The first term repeats every 256 bytes, and the second shifts the pattern by one every 4096.
  // Byte 0 is 0 and byte 4096 is 1, so a block that is lost, doubled or swapped with its neighbour
  // changes the comparison.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 4096);

  std::atomic<bool> done{false};
  int result = -1;
  std::thread writer([&] {
    // `result` needs no atomic: it is read only after the writer is joined.
    result = platform::write_all(pipe_fds[1], data);
    done = true;
  });
  std::string received;
  std::thread reader([&] {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(pipe_fds[0], buf, sizeof buf);
      // The reader retries too, so that a stray interruption is not taken for the end of the data.
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      received.append(buf, static_cast<size_t>(n));
      std::this_thread::sleep_for(std::chrono::microseconds(20));  // keep the pipe full
    }
  });
  // Signals keep coming until write_all has answered. The join has to wait until after this loop,
  // because the thread's handle may not be used once it is joined.
  while (!done) {
    ::pthread_kill(writer.native_handle(), SIGUSR1);
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  // The order matters: the reader sees the end of the data only when the write end is closed, and
  // that end must stay open until the writer is done. Joining the reader first would hang.
  writer.join();
  ::close(pipe_fds[1]);
  reader.join();
  ::close(pipe_fds[0]);
  ::sigaction(SIGUSR1, &before, nullptr);

  EXPECT_EQ(result, 0);
  EXPECT_EQ(received.size(), data.size());
  // Compared inside EXPECT_TRUE so that a failure does not print two strings of 4 MiB.
  EXPECT_TRUE(received == data);
}

TEST(WriteAll, AnswersTheErrorThatEndsIt) {
  TempDir tmp;
  const fs::path file = tmp / "capped";
  // The first write is cut to the limit; the rest cannot be written.
  const int err = with_file_size_limit(4, [&] {
    ScopedFd out;
    // An error from opening is answered as it is, so it shows up as a value other than EFBIG in
    // the parent.
    if (int opened = platform::open_truncate(file, 0644, out)) return opened;
    return platform::write_all(out.get(), std::string_view("0123456789"));
  });
  EXPECT_EQ(err, EFBIG);
  // The limit of 4 lets "0123" through; the attempt to go on at offset 4 is what fails. The bytes
  // already written stay in the file.
  EXPECT_EQ(read_file(file), "0123");

  // On Linux, a write to /dev/full fails with ENOSPC, which stands for a full disk without filling
  // one.
  ScopedFd full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(full.valid());
  EXPECT_EQ(platform::write_all(full.get(), std::string_view("x")), ENOSPC);
}

// ---- putting files in place ----

TEST(MoveNoReplace, MovesOntoAFreeNameOnly) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& from, const fs::path& to)> setup;
    int error;
  } cases[] = {
      {"free name", [](const fs::path& from, const fs::path&) { write_file(from, "moved"); }, 0},
      {"a folder to a free name",
       [](const fs::path& from, const fs::path&) { write_file(from / "inside", "moved"); }, 0},
      {"taken by a file",
       [](const fs::path& from, const fs::path& to) {
         write_file(from, "moved");
         write_file(to, "there");
       },
       EEXIST},
      {"taken by a link to nothing",
       [](const fs::path& from, const fs::path& to) {
         write_file(from, "moved");
         // A check that follows links would call this name free, as the target does not exist. The
         // link itself still takes the name and must not be replaced.
         fs::create_symlink(to.parent_path() / "nowhere", to);
       },
       EEXIST},
      {"nothing to move", [](const fs::path&, const fs::path&) {}, ENOENT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const fs::path from = tmp / "from";
    const fs::path to = tmp / "to";
    c.setup(from, to);
    // Taken after the setup, so that a refused move can be shown to have added and removed no
    // names.
    const auto before = testing::names_in(tmp.path());
    EXPECT_EQ(platform::move_no_replace(from, to), c.error);
    if (c.error == 0) {
      // symlink_status looks at the name itself, so even a link left behind would count as
      // existing.
      EXPECT_FALSE(fs::exists(fs::symlink_status(from)));
      EXPECT_EQ(read_file(fs::is_directory(to) ? to / "inside" : to), "moved");
    } else {
      EXPECT_EQ(testing::names_in(tmp.path()), before);
      if (fs::is_regular_file(from)) {
        EXPECT_EQ(read_file(from), "moved");
      }
      // The link is not followed here, so the case with the link to nothing skips the content
      // check; its name is covered by the comparison above.
      if (fs::is_regular_file(fs::symlink_status(to))) {
        EXPECT_EQ(read_file(to), "there");
      }
    }
  }
}

TEST(CopyFileExclusive, CopiesBytesAndPermissionsToANewName) {
  TempDir tmp;
  write_file(tmp / "src", std::string(200000, 'p'));
  fs::permissions(tmp / "src", fs::perms(0640));
  // The answer is an error code that is true on failure, so ASSERT_FALSE means that the copy
  // succeeded.
  ASSERT_FALSE(platform::copy_file_exclusive(tmp / "src", tmp / "dest"));
  EXPECT_EQ(read_file(tmp / "dest"), read_file(tmp / "src"));
  EXPECT_EQ(fs::status(tmp / "dest").permissions() & fs::perms::all, fs::perms(0640));
}

TEST(CopyFileExclusive, RefusesAndLeavesNoPartialBehind) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& src, const fs::path& dest)> setup;
    std::errc error;
  } cases[] = {
      {"taken name",
       [](const fs::path& src, const fs::path& dest) {
         write_file(src, "new");
         write_file(dest, "there");
       },
       std::errc::file_exists},
      {"a folder as the source",
       [](const fs::path& src, const fs::path&) { fs::create_directory(src); },
       std::errc::is_a_directory},
      {"no source", [](const fs::path&, const fs::path&) {}, std::errc::no_such_file_or_directory},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    c.setup(tmp / "src", tmp / "dest");
    // Only the first case has a destination beforehand. Whether there is one must be the same
    // after the refusal: a file that was there stays, and no empty one appears.
    const bool taken = fs::exists(tmp / "dest");
    EXPECT_EQ(platform::copy_file_exclusive(tmp / "src", tmp / "dest"), c.error);
    EXPECT_EQ(fs::exists(tmp / "dest"), taken);
    if (taken) {
      EXPECT_EQ(read_file(tmp / "dest"), "there");
    }
  }

  // A copy that fails part-way removes what it wrote; so does a new file's write.
  TempDir tmp;
  write_file(tmp / "src", std::string(100, 's'));
  // The source is written outside the child and keeps its 100 bytes. Inside, the copy reaches 10
  // bytes and then fails, and the error number travels back as the exit status.
  EXPECT_EQ(
      with_file_size_limit(
          10, [&] { return platform::copy_file_exclusive(tmp / "src", tmp / "copy").value(); }),
      EFBIG);
  EXPECT_EQ(with_file_size_limit(
                10, [&] { return platform::write_new_file(tmp / "new", std::string(100, 'n')); }),
            EFBIG);
  // Neither `copy` nor `new` may remain, although each could have received 10 bytes before the
  // failure.
  EXPECT_EQ(testing::names_in(tmp.path()), std::set<std::string>{"src"});
}

TEST(WriteNewFile, WritesOnlyUnderAFreeName) {
  TempDir tmp;
  EXPECT_EQ(platform::write_new_file(tmp / "f", "first"), 0);
  EXPECT_EQ(platform::write_new_file(tmp / "f", "second"), EEXIST);
  EXPECT_EQ(read_file(tmp / "f"), "first");
}

// ---- metadata ----

TEST(FileTimes, CopiedToTheNanosecond) {
  TempDir tmp;
  write_file(tmp / "photo", "p");
  write_file(tmp / "copy", "p");
  // The first entry is the access time and the second the modification time. They differ in both
  // seconds and nanoseconds, so swapped or rounded values are noticed.
  const timespec times[2] = {{1'600'000'000, 123'456'789}, {1'500'000'000, 987'654'321}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (tmp / "photo").c_str(), times, 0), 0);

  auto source = platform::file_info(tmp / "photo");
  ASSERT_TRUE(source);
  EXPECT_EQ(source->modified, (platform::FileTime{1'500'000'000, 987'654'321}));
  ASSERT_EQ(platform::set_file_times(tmp / "copy", source->accessed, source->modified), 0);
  auto copy = platform::file_info(tmp / "copy");
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->accessed, source->accessed);
  EXPECT_EQ(copy->modified, source->modified);
}

TEST(FileInfo, TellsTypesAndFollowsLinksOnRequest) {
  TempDir tmp;
  write_file(tmp / "file", "12345");
  fs::create_directory(tmp / "folder");
  fs::create_symlink(tmp / "folder", tmp / "link");
  ASSERT_EQ(::mkfifo((tmp / "fifo").c_str(), 0600), 0);
  // The same link appears twice: followed, it has the type of the folder it points to; not
  // followed, it is a link.
  struct Case {
    const char* name;
    platform::Follow follow;
    platform::FileType type;
  } cases[] = {
      {"file", platform::Follow::links, platform::FileType::regular},
      {"folder", platform::Follow::links, platform::FileType::directory},
      {"link", platform::Follow::links, platform::FileType::directory},
      {"link", platform::Follow::no, platform::FileType::link},
      {"fifo", platform::Follow::no, platform::FileType::other},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto info = platform::file_info(tmp / c.name, c.follow);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->type, c.type);
  }
  EXPECT_EQ(platform::file_info(tmp / "file")->size, 5u);
  // The identity belongs to the folder and not to the path, so going through the link gives the
  // same one.
  EXPECT_EQ(platform::file_info(tmp / "link")->id, platform::file_info(tmp / "folder")->id);
  int error = 0;
  EXPECT_FALSE(platform::file_info(tmp / "missing", platform::Follow::links, error));
  EXPECT_EQ(error, ENOENT);

  // A FIFO without a writer: opening for a read that never waits returns at once.
  ScopedFd fifo;
  ASSERT_EQ(platform::open_read(tmp / "fifo", fifo, platform::Wait::never), 0);
  EXPECT_EQ(platform::file_info(fifo.get(), error)->type, platform::FileType::other);
}

TEST(ReadWhole, StopsAtTheEndOfTheFileOrOfTheBuffer) {
  TempDir tmp;
  write_file(tmp / "f", "0123456789");
  ScopedFd in;
  ASSERT_EQ(platform::open_read(tmp / "f", in), 0);
  // The sizes cover a buffer that fills first (4), one that fits exactly (10) and one that
  // outlasts the file (16, of which 10 are used). All three rounds share one descriptor and expect
  // the text from its start, so a read must not depend on where the previous one ended.
  for (size_t size : {4u, 10u, 16u}) {
    std::vector<uint8_t> buffer(size);
    // Starts at a value no round expects, so a count that is not set is noticed.
    size_t got = 99;
    EXPECT_EQ(platform::read_whole(in.get(), buffer, got), 0);
    EXPECT_EQ(got, std::min<size_t>(size, 10));
    EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + got), std::string("0123456789", got));
  }
}

// ---- folders ----

TEST(ListFolder, GivesEntriesWithTheirTypesAndTheFolderItsIdentity) {
  TempDir tmp;
  write_file(tmp / "f", "f");
  fs::create_directory(tmp / "d");
  fs::create_symlink(tmp / "d", tmp / "l");

  platform::FolderListing listing;
  ASSERT_EQ(platform::list_folder(tmp.path(), listing), 0);
  std::map<std::string, platform::FileType> types;
  for (const auto& e : listing.entries) types[e.name] = e.type;
  // A file system whose listing does not tell the types says so for every entry.
  if (types["f"] != platform::FileType::unknown) {
    EXPECT_EQ(types,
              (std::map<std::string, platform::FileType>{{"d", platform::FileType::directory},
                                                         {"f", platform::FileType::regular},
                                                         {"l", platform::FileType::link}}));
  }
  // Exactly the three names made above: "." and ".." are not entries.
  EXPECT_EQ(types.size(), 3u);
  EXPECT_EQ(listing.id, platform::file_info(tmp.path())->id);

  // Through an open folder, which stays open.
  ScopedFd folder;
  ASSERT_EQ(platform::open_folder(tmp / "d", folder), 0);
  write_file(tmp / "d/inside", "i");
  // The same listing object is used again, and the single entry expected below means that the
  // three earlier ones must be replaced, not added to.
  ASSERT_EQ(platform::list_folder(folder.get(), listing), 0);
  ASSERT_EQ(listing.entries.size(), 1u);
  EXPECT_EQ(listing.entries[0].name, "inside");
  // The name is resolved against the open descriptor, so this also shows that listing did not
  // close it.
  EXPECT_EQ(platform::remove_in_folder(folder.get(), "inside"), 0);
  EXPECT_TRUE(fs::is_empty(tmp / "d"));

  EXPECT_EQ(platform::list_folder(tmp / "missing", listing), ENOENT);
  EXPECT_EQ(platform::list_folder(tmp / "f", listing), ENOTDIR);
}

TEST(WalkFiles, EndsInALinkLoopAndEntersEachFolderOnce) {
  TempDir tmp;
  const fs::path root = tmp / "root";
  write_file(root / "a/b/photo.jpg", "p");
  write_file(root / "top.jpg", "t");
  // The three links make a loop to the root, a second way into `a`, and a folder that contains
  // itself. A walk that follows links without remembering where it has been would not end by
  // itself or would give the photo more than once.
  fs::create_directory_symlink(root, root / "a/b/up");
  fs::create_directory_symlink(root / "a", root / "again");
  fs::create_directory_symlink(".", root / "a/self");

  std::vector<fs::path> out;
  walk_files(root, out);
  // Sorted because the order in which a folder gives its entries is not fixed.
  std::sort(out.begin(), out.end());
  EXPECT_EQ(out, (std::vector<fs::path>{root / "a/b/photo.jpg", root / "top.jpg"}));
}

// ---- locks ----

TEST(Locks, HeldUntilTheDescriptorCloses) {
  TempDir tmp;
  write_file(tmp / "lock", "");
  // Each call opens the file anew. Two descriptors in one process can only compete when the lock
  // belongs to the open file and not to the process.
  auto open_lock = [&] { return ScopedFd(open_for_test(tmp / "lock")); };
  ScopedFd shared = open_lock();
  ASSERT_EQ(platform::lock_file(shared.get(), platform::LockKind::shared), 0);

  ScopedFd other = open_lock();
  EXPECT_FALSE(platform::try_lock_file(other.get(), platform::LockKind::exclusive));
  EXPECT_TRUE(platform::try_lock_file(other.get(), platform::LockKind::shared));
  // Both shared locks have to go before the exclusive one below can be granted; closing the
  // descriptor is the only unlocking done here.
  other.close();
  shared.close();

  ScopedFd exclusive = open_lock();
  EXPECT_TRUE(platform::try_lock_file(exclusive.get(), platform::LockKind::exclusive));
  ScopedFd late = open_lock();
  // An exclusive lock also keeps out shared ones.
  EXPECT_FALSE(platform::try_lock_file(late.get(), platform::LockKind::shared));
}

}  // namespace
}  // namespace snapvale
