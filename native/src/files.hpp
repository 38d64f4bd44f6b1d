// File-system helpers shared by the modules: error texts, times, digests and a copy that never
// replaces an existing file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/fs.hpp"

struct evp_md_ctx_st;  // OpenSSL's digest state

namespace snapvale {

// The operating system's text for an error.
std::string os_error_text(const std::error_code& ec);
std::string errno_text(int err);

// Milliseconds since the Unix epoch: whole seconds times 1000 plus the whole milliseconds of the
// fraction; 0 for times before the epoch.
uint64_t now_ms();

struct FileStat {
  uint64_t size = 0;
  uint64_t mtime_ms = 0;
  bool regular = false;
  bool directory = false;
};

// Metadata with links followed; nullopt when it cannot be read.
std::optional<FileStat> stat_path(const std::filesystem::path& path);
// The same, with the system's error number in `error` when it cannot be read.
std::optional<FileStat> stat_path(const std::filesystem::path& path, int& error);

// 64 lower-case hex digits.
std::string sha256_hex(std::span<const uint8_t> bytes);
inline std::string sha256_hex(std::string_view bytes) {
  return sha256_hex(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

// The same, of bytes given in pieces.
class Sha256 {
 public:
  Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  ~Sha256();
  void add(std::span<const uint8_t> bytes);
  // The digest of the bytes added so far; nothing may be added after it.
  std::string hex();

 private:
  ::evp_md_ctx_st* ctx_;
};

// Reads a whole file; copies a file without replacing what holds the target name.
using platform::copy_file_exclusive;
using platform::read_file;

}  // namespace snapvale
