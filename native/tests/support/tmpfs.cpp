/*
 * Mounts a size-limited tmpfs and drives it into the states a test needs: out of bytes, out of
 * inodes or read-only. The fills put their files into one hidden folder, so space can be freed
 * without touching the test's own files.
 */
#include "support/tmpfs.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace snapvale::testing {

Tmpfs::~Tmpfs() {
  if (!where_.empty()) ::umount2(where_.c_str(), MNT_DETACH);
}

std::optional<std::string> Tmpfs::mount(const std::filesystem::path& where, size_t bytes,
                                        size_t inodes) {
  if (::geteuid() != 0) return "mounting a tmpfs needs root";
  std::string options = fmt::format("size={},nr_inodes={},mode=0755", bytes, inodes);
  if (::mount("tmpfs", where.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
    return fmt::format("mount tmpfs: {}", std::strerror(errno));
  }
  // Set only after a successful mount, so the destructor unmounts nothing that was not mounted
  // here.
  where_ = where;
  fillers_ = where / ".fillers";
  std::filesystem::create_directory(fillers_);
  return std::nullopt;
}

void Tmpfs::fill_bytes() {
  int fd = ::open((fillers_ / "bytes").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  const std::vector<char> chunk(1 << 16, 'f');
  for (;;) {
    ssize_t n = ::write(fd, chunk.data(), chunk.size());
    if (n > 0) continue;
    // Saved at once, because close may change errno.
    int err = errno;
    if (n < 0 && err == EINTR) continue;
    ::close(fd);
    ASSERT_EQ(err, ENOSPC) << std::strerror(err);
    return;
  }
}

// Names restart at 0 and O_EXCL refuses existing ones, so a second fill needs free_space first.
void Tmpfs::fill_inodes() {
  for (unsigned i = 0;; ++i) {
    int fd = ::open((fillers_ / std::to_string(i)).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                    0644);
    if (fd < 0) {
      ASSERT_EQ(errno, ENOSPC) << std::strerror(errno);
      return;
    }
    ::close(fd);
  }
}

void Tmpfs::free_space() {
  for (const auto& entry : std::filesystem::directory_iterator(fillers_)) {
    std::filesystem::remove(entry.path());
  }
}

void Tmpfs::set_read_only(bool read_only) {
  // A remount replaces the flags, so nosuid and nodev are passed again.
  unsigned long flags = MS_REMOUNT | MS_NOSUID | MS_NODEV | (read_only ? MS_RDONLY : 0);
  ASSERT_EQ(::mount("tmpfs", where_.c_str(), "tmpfs", flags, nullptr), 0) << std::strerror(errno);
}

}  // namespace snapvale::testing
