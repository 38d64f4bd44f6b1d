// A small tmpfs mounted over a test's folder, to run commands against a full or read-only file
// system. Mounting needs root (as in CI); elsewhere `mount` gives the reason to skip.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace snapvale::testing {

class Tmpfs {
 public:
  Tmpfs() = default;
  ~Tmpfs();
  Tmpfs(const Tmpfs&) = delete;
  Tmpfs& operator=(const Tmpfs&) = delete;

  // Mounts a tmpfs of `bytes` bytes and `inodes` inodes over the (empty) folder; the reason when
  // it cannot be mounted.
  std::optional<std::string> mount(const std::filesystem::path& where, size_t bytes,
                                   size_t inodes = 1024);

  // Writes a filler file until no byte is left, or creates empty files until no inode is left.
  void fill_bytes();
  void fill_inodes();
  // Removes what the fills made.
  void free_space();

  // Makes the mounted file system read-only, or writable again.
  void set_read_only(bool read_only);

  const std::filesystem::path& path() const { return where_; }

 private:
  std::filesystem::path where_;
  std::filesystem::path fillers_;
};

}  // namespace snapvale::testing
