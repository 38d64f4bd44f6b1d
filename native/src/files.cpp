/*
 * Turns what the platform layer and OpenSSL report into plain values: error texts, millisecond
 * times, file metadata and hex digests. Both stat_path forms end in one query that follows links.
 * The one-shot and the piecewise digest share hex_of, so equal bytes give equal text. A Sha256
 * object is used in order: construct, add as often as needed, then hex once.
 */
#include "files.hpp"

#include <openssl/evp.h>

#include <chrono>

namespace snapvale {

namespace {

uint64_t time_ms(platform::FileTime t) {
  // Tested before the cast, which would turn a negative time into a huge one. 5 s and 7900000 ns
  // give 5007.
  if (t.seconds < 0) return 0;
  return static_cast<uint64_t>(t.seconds) * 1000u + t.nanoseconds / 1000000u;
}

}  // namespace

std::string os_error_text(const std::error_code& ec) { return ec.message(); }

std::string errno_text(int err) { return std::system_category().message(err); }

uint64_t now_ms() {
  using namespace std::chrono;
  const auto ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

std::optional<FileStat> stat_path(const std::filesystem::path& path) {
  int error = 0;
  return stat_path(path, error);
}

std::optional<FileStat> stat_path(const std::filesystem::path& path, int& error) {
  auto info = platform::file_info(path, platform::Follow::links, error);
  if (!info) return std::nullopt;
  FileStat out;
  out.size = info->size;
  out.mtime_ms = time_ms(info->modified);
  // Both flags stay false for other types, such as a FIFO.
  out.regular = info->type == platform::FileType::regular;
  out.directory = info->type == platform::FileType::directory;
  return out;
}

namespace {

std::string hex_of(const unsigned char* digest, unsigned int len) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 15];
  }
  return out;
}

}  // namespace

std::string sha256_hex(std::span<const uint8_t> bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
  return hex_of(digest, len);
}

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }

// Copying is deleted, so the context has one owner and is freed once.
Sha256::~Sha256() { EVP_MD_CTX_free(ctx_); }

void Sha256::add(std::span<const uint8_t> bytes) {
  EVP_DigestUpdate(ctx_, bytes.data(), bytes.size());
}

std::string Sha256::hex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx_, digest, &len);
  return hex_of(digest, len);
}

}  // namespace snapvale
