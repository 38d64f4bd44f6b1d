// The file-system layer on POSIX (Linux: renameat2, copy_file_range).
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <utility>

#include "platform/fs.hpp"

namespace snapvale::platform {

namespace {

// The system category maps errno values to the generic conditions, so an EEXIST made into an
// error_code here compares equal to std::errc::file_exists.
std::error_code system_error(int err) { return {err, std::system_category()}; }

FileType type_of(mode_t mode) {
  if (S_ISREG(mode)) return FileType::regular;
  if (S_ISDIR(mode)) return FileType::directory;
  if (S_ISLNK(mode)) return FileType::link;
  return FileType::other;
}

// Some file systems report DT_UNKNOWN for their entries; a caller who needs the type then has to
// ask file_info.
FileType type_of_entry(unsigned char d_type) {
  switch (d_type) {
    case DT_REG:
      return FileType::regular;
    case DT_DIR:
      return FileType::directory;
    case DT_LNK:
      return FileType::link;
    case DT_UNKNOWN:
      return FileType::unknown;
    default:
      return FileType::other;
  }
}

// Times before the epoch keep a positive nanosecond part: half a second before it is seconds -1
// and nanoseconds 500000000. Both conversions carry the pair over unchanged.
FileTime time_of(const timespec& t) {
  return FileTime{static_cast<int64_t>(t.tv_sec), static_cast<uint32_t>(t.tv_nsec)};
}

timespec timespec_of(FileTime t) {
  timespec out{};
  out.tv_sec = static_cast<time_t>(t.seconds);
  out.tv_nsec = static_cast<long>(t.nanoseconds);
  return out;
}

FileInfo info_of(const struct stat& st) {
  FileInfo info;
  info.type = type_of(st.st_mode);
  info.size = static_cast<uint64_t>(st.st_size);
  // The mask drops the file type and the setuid, setgid and sticky bits: mode 0104755 becomes
  // 0755. A copy made with these permissions therefore never gains the special bits.
  info.permissions = static_cast<unsigned>(st.st_mode) & 0777u;
  info.owned = st.st_uid == ::geteuid();
  info.id = FileId{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
  info.accessed = time_of(st.st_atim);
  info.modified = time_of(st.st_mtim);
  return info;
}

// Has to receive the result of the open call directly, since errno is read here. On failure out
// keeps what it held; on success the move assignment first closes any descriptor that was in it.
int opened(int fd, ScopedFd& out) {
  if (fd < 0) return errno;
  out = ScopedFd(fd);
  return 0;
}

// One read at the file's position, retried when a signal interrupts it.
int read_some(int fd, char* into, size_t size, size_t& got) {
  ssize_t n;
  do {
    n = ::read(fd, into, size);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return errno;
  got = static_cast<size_t>(n);
  return 0;
}

// Writes the bytes to the freshly opened file, syncs and closes it: the first error. The file is
// closed whatever fails.
int write_synced(ScopedFd& file, std::string_view bytes) {
  if (int err = write_all(file.get(), bytes)) {
    file.close();
    return err;
  }
  return sync_and_close(file);
}

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

// Reads every entry of the open listing; the listing is closed before this returns.
int read_listing(DIR* opened_dir, FolderListing& out) {
  if (opened_dir == nullptr) return errno;
  std::unique_ptr<DIR, DirCloser> dir(opened_dir);
  int err = 0;
  // The id is taken from the open stream rather than from a path, so it belongs to the folder that
  // is really read, even if its name changes hands meanwhile.
  const auto info = file_info(::dirfd(dir.get()), err);
  if (!info) return err;
  out.id = info->id;
  out.entries.clear();
  while (const dirent* e = ::readdir(dir.get())) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    // The name is copied because the view points into the dirent, which the next readdir may
    // overwrite.
    out.entries.push_back(FolderEntry{std::string(name), type_of_entry(e->d_type)});
  }
  return 0;
}

}  // namespace

ScopedFd::ScopedFd(ScopedFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

ScopedFd& ScopedFd::operator=(ScopedFd&& other) noexcept {
  // Without this test a self-move would close the descriptor that the object is meant to keep.
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

// A close error is lost here; a writer who needs it calls close or sync_and_close before the
// object ends.
ScopedFd::~ScopedFd() { close(); }

int ScopedFd::release() { return std::exchange(fd_, -1); }

int ScopedFd::close() {
  // Never retried: the descriptor is gone whatever close() answers, and its number may already
  // be another file's.
  if (fd_ < 0) return 0;
  // The member is already -1 when the system call runs, so a later close or the destructor finds
  // nothing to do and cannot hit a reused number.
  return ::close(std::exchange(fd_, -1)) == 0 ? 0 : errno;
}

std::optional<FileInfo> file_info(const std::filesystem::path& path, Follow follow, int& error) {
  struct stat st {};
  const int r = follow == Follow::links ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  if (r != 0) {
    error = errno;
    return std::nullopt;
  }
  return info_of(st);
}

std::optional<FileInfo> file_info(const std::filesystem::path& path, Follow follow) {
  int error = 0;
  return file_info(path, follow, error);
}

std::optional<FileInfo> file_info(int fd, int& error) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    error = errno;
    return std::nullopt;
  }
  return info_of(st);
}

uint64_t process_id() { return static_cast<uint64_t>(::getpid()); }

int open_read(const std::filesystem::path& path, ScopedFd& out, Wait wait) {
  const int flags = O_RDONLY | O_CLOEXEC | (wait == Wait::never ? O_NONBLOCK : 0);
  return opened(::open(path.c_str(), flags), out);
}

int open_read_or_create(const std::filesystem::path& path, ScopedFd& out) {
  return opened(::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0666), out);
}

int open_truncate(const std::filesystem::path& path, unsigned permissions, ScopedFd& out) {
  return opened(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, permissions), out);
}

// Without O_TRUNC the old tail stays: writing 10 bytes over a 100-byte file leaves 90 old ones
// until set_length(fd, 10) is called.
int open_rewrite(const std::filesystem::path& path, unsigned permissions, ScopedFd& out) {
  return opened(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, permissions), out);
}

// O_EXCL makes the check and the creation one step, so of two callers racing for a name only one
// succeeds. A symbolic link holding the name also counts as taken, even when it points nowhere.
int create_new(const std::filesystem::path& path, unsigned permissions, ScopedFd& out) {
  return opened(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, permissions), out);
}

int open_folder(const std::filesystem::path& path, ScopedFd& out) {
  return opened(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC), out);
}

// pread leaves the file's position alone, so this can be mixed with reads that go by position; it
// needs a seekable file.
int read_at(int fd, uint64_t offset, std::span<uint8_t> into, size_t& got) {
  ssize_t n;
  do {
    n = ::pread(fd, into.data(), into.size(), static_cast<off_t>(offset));
  } while (n < 0 && errno == EINTR);
  if (n < 0) return errno;
  got = static_cast<size_t>(n);
  return 0;
}

// A short read only moves the offset on. With a 10-byte buffer and a 6-byte file, the first read
// may give 6 and the next gives 0, which ends the loop with got at 6. After an error got still
// tells how many bytes arrived.
int read_whole(int fd, std::span<uint8_t> into, size_t& got) {
  got = 0;
  while (got < into.size()) {
    size_t n = 0;
    if (int err = read_at(fd, got, into.subspan(got), n)) return err;
    if (n == 0) break;
    got += n;
  }
  return 0;
}

std::optional<std::string> read_file(const std::filesystem::path& path, std::error_code& ec) {
  ScopedFd in;
  if (int err = open_read(path, in)) {
    ec = system_error(err);
    return std::nullopt;
  }
  int unused = 0;
  // A folder can be opened for reading, so it is told apart here. The size only serves to reserve
  // memory: the loop below reads until read returns 0, so a file that grows or reports size 0
  // still comes back whole.
  const auto info = file_info(in.get(), unused);
  if (info && info->type == FileType::directory) {
    ec = std::make_error_code(std::errc::is_a_directory);
    return std::nullopt;
  }
  std::string out;
  if (info && info->size > 0) out.reserve(static_cast<size_t>(info->size));
  char buf[1 << 16];
  for (;;) {
    size_t n = 0;
    if (int err = read_some(in.get(), buf, sizeof buf, n)) {
      ec = system_error(err);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, n);
  }
  ec.clear();
  return out;
}

int set_length(int fd, uint64_t length) {
  int done;
  do {
    done = ::ftruncate(fd, static_cast<off_t>(length));
  } while (done != 0 && errno == EINTR);
  return done == 0 ? 0 : errno;
}

// Each round starts behind the bytes already taken: if 4 of 10 are written, the next call offers
// the remaining 6 from offset 4. An empty span makes no system call and succeeds.
int write_all(int fd, std::span<const uint8_t> bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    done += static_cast<size_t>(n);
  }
  return 0;
}

int write_all(int fd, std::string_view bytes) {
  return write_all(fd, std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

int sync(int fd) { return ::fsync(fd) == 0 ? 0 : errno; }

int sync_and_close(ScopedFd& file) {
  // The sync needs the open descriptor, so it goes first; the close follows even when the sync
  // failed.
  const int synced = sync(file.get());
  const int closed = file.close();
  return synced != 0 ? synced : closed;
}

int set_permissions(int fd, unsigned permissions) {
  return ::fchmod(fd, static_cast<mode_t>(permissions)) == 0 ? 0 : errno;
}

int set_permissions(const std::filesystem::path& path, unsigned permissions) {
  return ::chmod(path.c_str(), static_cast<mode_t>(permissions)) == 0 ? 0 : errno;
}

int set_file_times(const std::filesystem::path& path, FileTime accessed, FileTime modified) {
  const timespec times[2] = {timespec_of(accessed), timespec_of(modified)};
  return ::utimensat(AT_FDCWD, path.c_str(), times, 0) == 0 ? 0 : errno;
}

int write_new_file(const std::filesystem::path& path, std::string_view bytes) {
  ScopedFd out;
  // Returning before the cleanup matters: on EEXIST the file under this name is someone else's and
  // must not be removed.
  if (int err = create_new(path, 0666, out)) return err;
  const int err = write_synced(out, bytes);
  if (err != 0) remove_file(path);
  return err;
}

std::error_code copy_file_exclusive(const std::filesystem::path& src,
                                    const std::filesystem::path& dest) {
  ScopedFd in;
  if (int err = open_read(src, in)) return system_error(err);
  int stat_err = 0;
  const auto info = file_info(in.get(), stat_err);
  if (!info) return system_error(stat_err);
  if (info->type == FileType::directory) return std::make_error_code(std::errc::is_a_directory);
  ScopedFd out;
  // Created only after the source has been opened and checked, so a bad source leaves no empty
  // dest. A read-only mode such as 0444 does not hinder the copy, as the mode does not restrict
  // the descriptor that created the file.
  if (int created = create_new(dest, info->permissions, out)) return system_error(created);
  // Only for use after create_new succeeded, since it deletes dest. The error comes in by value,
  // so the close and the unlink cannot overwrite it through errno.
  auto failed = [&](int err) {
    out.close();
    remove_file(dest);
    return system_error(err);
  };
  for (;;) {
    // With null offsets the call uses and advances the positions of both files. If it gives up
    // midway, the plain loop below carries on at the same byte in each. One call moves at most 1
    // GiB, hence the loop.
    ssize_t n = ::copy_file_range(in.get(), nullptr, out.get(), nullptr, 1 << 30, 0);
    if (n == 0) break;
    if (n > 0) continue;
    if (errno == EINTR) continue;
    // These four errors mean that the kernel or the file systems cannot do this kind of copy, so
    // plain reads and writes may still work. Any other, such as ENOSPC, ends the copy.
    if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP) {
      return failed(errno);
    }
    // Fall back to a plain read/write loop.
    char buf[1 << 16];
    for (;;) {
      size_t r = 0;
      if (int read_err = read_some(in.get(), buf, sizeof buf, r)) return failed(read_err);
      if (r == 0) break;
      if (int write_err = write_all(out.get(), std::string_view(buf, r))) return failed(write_err);
    }
    break;
  }
  if (int synced = sync_and_close(out)) return failed(synced);
  return {};
}

int move_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  // Only errors that speak of missing support lead on to the next method; EEXIST, for one, is the
  // final answer.
  if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return errno;
  // A second name is refused when the target is taken; the first one then goes.
  if (::link(from.c_str(), to.c_str()) == 0) {
    ::unlink(from.c_str());
    return 0;
  }
  if (errno != EPERM && errno != EOPNOTSUPP && errno != ENOSYS) return errno;
  // Nor links (or a folder): look first; only a name made in that very moment could be replaced.
  int err = 0;
  // Links are not followed, so a link that points nowhere still counts as a taken name.
  if (file_info(to, Follow::no, err)) return EEXIST;
  // Only ENOENT shows that the name is free; after any other error the rename could replace
  // something unseen.
  if (err != ENOENT) return err;
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

std::optional<ReplaceFailure> replace_file(const std::filesystem::path& file,
                                           const std::filesystem::path& temp,
                                           std::string_view content) {
  auto failed = [](ReplaceStep step, int err) { return ReplaceFailure{step, err}; };
  ScopedFd out;
  if (int err = open_truncate(temp, 0666, out)) return failed(ReplaceStep::write, err);
  // The data must be on disk before the rename makes it the file's content.
  if (int err = write_synced(out, content)) return failed(ReplaceStep::write, err);

  // rename does not cross file systems, so temp has to be on the one that holds file. From here on
  // a commit failure leaves two cases: the rename failed and file is unchanged, or it succeeded
  // and only the folder's sync did not.
  if (::rename(temp.c_str(), file.c_str()) != 0) return failed(ReplaceStep::commit, errno);
  // Sync the folder so the rename itself survives a power cut.
  std::filesystem::path dir = file.parent_path();
  // A bare name such as "a.txt" has an empty parent path, which cannot be opened; the file then
  // lies in the working folder.
  if (dir.empty()) dir = ".";
  ScopedFd folder;
  if (int open_err = open_folder(dir, folder)) return failed(ReplaceStep::commit, open_err);
  if (int sync_err = sync(folder.get())) return failed(ReplaceStep::commit, sync_err);
  return std::nullopt;
}

int hard_link(const std::filesystem::path& existing, const std::filesystem::path& name) {
  return ::link(existing.c_str(), name.c_str()) == 0 ? 0 : errno;
}

int remove_file(const std::filesystem::path& path) {
  return ::unlink(path.c_str()) == 0 ? 0 : errno;
}

// The name is resolved against the open folder, so the call reaches the right entry even after the
// folder was renamed. With flags 0 a sub-folder is refused.
int remove_in_folder(int folder_fd, const std::string& name) {
  return ::unlinkat(folder_fd, name.c_str(), 0) == 0 ? 0 : errno;
}

std::error_code make_folders(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  // The second test of ec keeps an error from is_directory itself from being overwritten with
  // not_a_directory.
  if (!ec && !std::filesystem::is_directory(folder, ec) && !ec) {
    ec = std::make_error_code(std::errc::not_a_directory);
  }
  return ec;
}

int list_folder(const std::filesystem::path& folder, FolderListing& out) {
  return read_listing(::opendir(folder.c_str()), out);
}

int list_folder(int folder_fd, FolderListing& out) {
  // The listing reads through a descriptor of its own, so the caller's stays open.
  const int copy = ::dup(folder_fd);
  if (copy < 0) return errno;
  DIR* dir = ::fdopendir(copy);
  if (dir == nullptr) {
    // errno is saved before the close can change it. fdopendir takes over the copy only on
    // success, so here it still has to be closed by hand.
    const int err = errno;
    ::close(copy);
    return err;
  }
  return read_listing(dir, out);
}

// flock ties the lock to the open file, not to the process: a second open of the same path
// competes for it even within this process, while duplicates of one descriptor share it.
int lock_file(int fd, LockKind kind) {
  const int op = kind == LockKind::exclusive ? LOCK_EX : LOCK_SH;
  while (::flock(fd, op) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

// False covers every failure, such as a bad descriptor, and not just a lock held elsewhere.
bool try_lock_file(int fd, LockKind kind) {
  const int op = kind == LockKind::exclusive ? LOCK_EX : LOCK_SH;
  return ::flock(fd, op | LOCK_NB) == 0;
}

}  // namespace snapvale::platform
