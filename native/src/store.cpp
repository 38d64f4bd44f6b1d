#include "store.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <memory>
#include <string>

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

}  // namespace

std::unique_lock<std::mutex> lock_stored_file(const std::filesystem::path& file) {
  return std::unique_lock<std::mutex>(mutex_for(file));
}

std::filesystem::path temp_sibling(const std::filesystem::path& file) {
  std::filesystem::path tmp = file;
  tmp += ".tmp";
  return tmp;
}

Status write_stored_file(const std::filesystem::path& file, std::string_view content,
                         std::string_view what) {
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
