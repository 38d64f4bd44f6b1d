#include "files.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>

namespace snapvale {

namespace {

uint64_t timespec_ms(const timespec& t) {
  if (t.tv_sec < 0) return 0;
  return static_cast<uint64_t>(t.tv_sec) * 1000u + static_cast<uint64_t>(t.tv_nsec) / 1000000u;
}

struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

std::string os_error_text(const std::error_code& ec) { return ec.message(); }

std::string errno_text(int err) { return std::system_category().message(err); }

uint64_t now_ms() {
  timespec t{};
  clock_gettime(CLOCK_REALTIME, &t);
  return timespec_ms(t);
}

std::optional<FileStat> stat_path(const std::filesystem::path& path) {
  int error = 0;
  return stat_path(path, error);
}

std::optional<FileStat> stat_path(const std::filesystem::path& path, int& error) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) {
    error = errno;
    return std::nullopt;
  }
  FileStat out;
  out.size = static_cast<uint64_t>(st.st_size);
  out.mtime_ms = timespec_ms(st.st_mtim);
  out.regular = S_ISREG(st.st_mode);
  out.directory = S_ISDIR(st.st_mode);
  return out;
}

std::string sha256_hex(std::span<const uint8_t> bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 15];
  }
  return out;
}

std::optional<std::string> read_file(const std::filesystem::path& path, std::error_code& ec) {
  Fd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.fd < 0) {
    ec = std::error_code(errno, std::system_category());
    return std::nullopt;
  }
  struct stat st{};
  std::string out;
  if (::fstat(in.fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ec = std::make_error_code(std::errc::is_a_directory);
    return std::nullopt;
  }
  if (st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(in.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      ec = std::error_code(errno, std::system_category());
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ec.clear();
  return out;
}

std::error_code copy_file_exclusive(const std::filesystem::path& src,
                                    const std::filesystem::path& dest) {
  Fd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.fd < 0) return {errno, std::system_category()};
  struct stat st{};
  if (::fstat(in.fd, &st) != 0) return {errno, std::system_category()};
  if (S_ISDIR(st.st_mode)) return std::make_error_code(std::errc::is_a_directory);
  Fd out(::open(dest.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, st.st_mode & 0777));
  if (out.fd < 0) return {errno, std::system_category()};
  auto failed = [&](int err) {
    ::unlink(dest.c_str());
    return std::error_code(err, std::system_category());
  };
  for (;;) {
    ssize_t n = ::copy_file_range(in.fd, nullptr, out.fd, nullptr, 1 << 30, 0);
    if (n == 0) break;
    if (n > 0) continue;
    if (errno == EINTR) continue;
    if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP) {
      return failed(errno);
    }
    // Fall back to a plain read/write loop.
    char buf[1 << 16];
    for (;;) {
      ssize_t r = ::read(in.fd, buf, sizeof buf);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return failed(errno);
      if (r == 0) break;
      for (ssize_t done = 0; done < r;) {
        ssize_t w = ::write(out.fd, buf + done, static_cast<size_t>(r - done));
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) return failed(errno);
        done += w;
      }
    }
    break;
  }
  if (::fsync(out.fd) != 0) return failed(errno);
  int fd = out.fd;
  out.fd = -1;
  if (::close(fd) != 0) return failed(errno);
  return {};
}

}  // namespace snapvale
