#include "store.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "files.hpp"
#include "text.hpp"

namespace snapvale {

namespace {

std::mutex& mutex_for(const std::filesystem::path& file) {
  static std::mutex registry_mutex;
  // One entry per stored file the process ever touched: a few links' worth, never erased, so a
  // reference stays valid while it is held.
  static std::map<std::string, std::unique_ptr<std::mutex>> registry;
  std::error_code ec;
  std::filesystem::path full = std::filesystem::absolute(file, ec);
  std::string key = (ec ? file : full).lexically_normal().native();
  std::lock_guard lock(registry_mutex);
  auto& slot = registry[key];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

int write_all(int fd, std::string_view content) {
  size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    done += static_cast<size_t>(n);
  }
  return 0;
}

// The parts of a temporary sibling's name around the process id: "x." and ".json.tmp" for
// "x.json".
std::pair<std::string, std::string> temp_name_parts(const std::filesystem::path& file) {
  std::string name = file.filename().native();
  constexpr std::string_view JSON = ".json";
  if (name.size() > JSON.size() && name.ends_with(JSON)) {
    return {name.substr(0, name.size() - JSON.size()) + ".", ".json.tmp"};
  }
  return {name + ".", ".tmp"};
}

// Removes the temporary siblings of the file that writes which failed or were killed left: those
// of any process, and the single "x.json.tmp" of earlier versions. Only called with the lock held
// across processes, so no other write of the file is under way.
void remove_leftover_temps(const std::filesystem::path& file) {
  const auto [head, tail] = temp_name_parts(file);
  const std::string legacy = head.substr(0, head.size() - 1) + tail;
  std::filesystem::path dir = file.parent_path();
  if (dir.empty()) dir = ".";
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  std::vector<std::string> leftovers;
  while (const dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    bool ours = name == legacy;
    if (!ours && name.size() > head.size() + tail.size() && name.starts_with(head) &&
        name.ends_with(tail)) {
      std::string_view pid = name.substr(head.size(), name.size() - head.size() - tail.size());
      ours = std::all_of(pid.begin(), pid.end(), [](char c) { return c >= '0' && c <= '9'; });
    }
    if (ours) leftovers.emplace_back(name);
  }
  ::closedir(d);
  for (const auto& name : leftovers) ::unlink((dir / name).c_str());
}

}  // namespace

StoredFileLock::StoredFileLock(StoredFileLock&& other) noexcept
    : in_process_(std::move(other.in_process_)),
      lock_path_(std::move(other.lock_path_)),
      fd_(std::exchange(other.fd_, -1)) {}

StoredFileLock& StoredFileLock::operator=(StoredFileLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    lock_path_ = std::move(other.lock_path_);
    in_process_ = std::move(other.in_process_);
  }
  return *this;
}

StoredFileLock::~StoredFileLock() {
  // Closing the descriptor releases the advisory lock; the mutex goes after it.
  if (fd_ >= 0) ::close(fd_);
}

void StoredFileLock::remove_lock_file() {
  if (fd_ >= 0) ::unlink(lock_path_.c_str());
}

StoredFileLock lock_stored_file(const std::filesystem::path& file) {
  StoredFileLock lock;
  lock.in_process_ = std::unique_lock<std::mutex>(mutex_for(file));
  lock.lock_path_ = file;
  lock.lock_path_ += ".lock";
  const char* path = lock.lock_path_.c_str();
  bool made_folder = false;
  // A holder may delete the lock file (remove_lock_file) while others wait on it; whoever then gets
  // the deleted file's lock must start over on the file that now stands under the name.
  for (int attempt = 0; attempt < 100; ++attempt) {
    int fd = ::open(path, O_RDONLY | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0 && errno == ENOENT && !made_folder) {
      made_folder = true;
      std::error_code ec;
      std::filesystem::create_directories(lock.lock_path_.parent_path(), ec);
      continue;
    }
    if (fd < 0) break;
    int locked = 0;
    do {
      locked = ::flock(fd, LOCK_EX);
    } while (locked != 0 && errno == EINTR);
    struct stat held {};
    struct stat named {};
    if (locked != 0 || ::fstat(fd, &held) != 0) {
      ::close(fd);
      break;
    }
    if (::stat(path, &named) == 0 && named.st_dev == held.st_dev && named.st_ino == held.st_ino) {
      lock.fd_ = fd;
      break;
    }
    ::close(fd);
  }
  return lock;
}

std::filesystem::path temp_sibling(const std::filesystem::path& file) {
  const auto [head, tail] = temp_name_parts(file);
  return file.parent_path() / (head + std::to_string(::getpid()) + tail);
}

Status write_stored_file(const StoredFileLock& held, const std::filesystem::path& file,
                         std::string_view content, std::string_view what) {
  if (held.across_processes()) remove_leftover_temps(file);
  std::filesystem::path tmp = temp_sibling(file);
  auto write_failed = [&](int err) {
    return fail("write {}: {}", path_text(tmp), errno_text(err));
  };

  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return write_failed(errno);
  int err = write_all(fd, content);
  // The data must be on disk before the rename makes it the file's content.
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err != 0) return write_failed(err);

  if (::rename(tmp.c_str(), file.c_str()) != 0) {
    return fail("commit {}: {}", what, errno_text(errno));
  }
  // Sync the folder so the rename itself survives a power cut.
  std::filesystem::path dir = file.parent_path();
  if (dir.empty()) dir = ".";
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return fail("commit {}: {}", what, errno_text(errno));
  err = ::fsync(dfd) != 0 ? errno : 0;
  ::close(dfd);
  if (err != 0) return fail("commit {}: {}", what, errno_text(err));
  return {};
}

}  // namespace snapvale
