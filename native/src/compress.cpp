#include "compress.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "files.hpp"
#include "text.hpp"

namespace snapvale {

namespace {

namespace fs = std::filesystem;

// A path's components as they name folders and files: separators at the end and "." components
// after the first are left out, as in "a/b/" and "a/./b".
std::vector<fs::path> components(const fs::path& path) {
  std::vector<fs::path> parts;
  for (const fs::path& part : path) {
    if (part.empty()) continue;
    if (part == "." && !parts.empty()) continue;
    parts.push_back(part);
  }
  return parts;
}

bool is_file_name(const fs::path& part) {
  return part != "." && part != ".." && part != part.root_path();
}

struct Split {
  std::optional<fs::path> parent;  // nothing for a root or an empty path
  std::optional<fs::path> name;    // nothing for a root, "." or ".."
};

Split split(const fs::path& path) {
  std::vector<fs::path> parts = components(path);
  Split out;
  if (parts.empty() ||
      (parts.size() == 1 && parts[0].has_root_directory() && parts[0] == parts[0].root_path())) {
    return out;
  }
  if (is_file_name(parts.back())) out.name = parts.back();
  fs::path parent;
  for (size_t i = 0; i + 1 < parts.size(); ++i) parent /= parts[i];
  out.parent = parent;
  return out;
}

// The source itself (under any name, links included) is never the output: writing there would
// replace the user's photo with its compressed copy.
bool names_the_source(const fs::path& out, const fs::path& src) {
  std::error_code ec;
  return fs::equivalent(out, src, ec) && !ec;
}

Status write_output(const fs::path& out, const fs::path& src, ByteView bytes) {
  if (names_the_source(out, src)) {
    return fail("write {}: the output would replace the source photo", path_text(out));
  }
  const fs::path folder = out.parent_path();
  if (!folder.empty()) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return fail(mkdir_error(folder, ec));
  }
  int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return fail(write_error(out, std::error_code(errno, std::system_category())));
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return fail(write_error(out, std::error_code(err, std::system_category())));
    }
    done += size_t(n);
  }
  if (::close(fd) != 0) {
    return fail(write_error(out, std::error_code(errno, std::system_category())));
  }
  return {};
}

struct Produced {
  Bytes encoded;
  std::string copied;  // level 3 keeps the bytes as they were read
  uint64_t original_bytes = 0;
  platform::Size size;
  ByteView bytes() const {
    if (!encoded.empty()) return encoded;
    return ByteView(reinterpret_cast<const uint8_t*>(copied.data()), copied.size());
  }
};

// Level 3: the source's own bytes, with the size that its header records.
Result<Produced> copy_original(const fs::path& src) {
  const std::string shown = path_text(src);
  std::error_code ec;
  auto content = read_file(src, ec);
  if (!content) return fail("read {}: {}", shown, os_error_text(ec));
  ByteView bytes(reinterpret_cast<const uint8_t*>(content->data()), content->size());
  platform::ImageFormat format = platform::sniff_image_format(bytes);
  if (format == platform::ImageFormat::unknown) format = platform::image_format_from_extension(src);
  auto size = platform::read_dimensions(bytes, format);
  if (!size) return fail("dimensions {}: {}", shown, size.error());
  Produced out;
  out.original_bytes = content->size();
  out.copied = std::move(*content);
  out.size = *size;
  return out;
}

}  // namespace

void to_json(bridge::OrderedJson& j, const CompressResult& r) {
  j = bridge::OrderedJson{{"src_path", r.src_path},
                          {"dest_path", r.dest_path},
                          {"file_name", r.file_name},
                          {"original_bytes", r.original_bytes},
                          {"compressed_bytes", r.compressed_bytes},
                          {"width", r.width},
                          {"height", r.height},
                          {"sha256", r.sha256}};
}

int compress_level(std::string_view tier) {
  if (tier == "high" || tier == "hi_res" || tier == "high_resolution") return 1;
  if (tier == "max" || tier == "maximum") return 2;
  if (tier == "original" || tier == "originals") return 3;
  return 0;
}

fs::path default_compressed_path(const fs::path& src, std::string_view folder) {
  const Split parts = split(src);
  const fs::path parent = parts.parent.value_or(fs::path("."));
  std::string stem = "photo";
  if (parts.name) stem = parts.name->stem().string();
  return parent / fs::path(folder) / fs::path(stem + ".jpg");
}

std::string last_component(const fs::path& path) {
  const Split parts = split(path);
  return parts.name ? parts.name->string() : std::string();
}

std::string mkdir_error(const fs::path& folder, const std::error_code& ec) {
  return fmt::format("mkdir {}: {}", path_text(folder), os_error_text(ec));
}

std::string write_error(const fs::path& file, const std::error_code& ec) {
  return fmt::format("write {}: {}", path_text(file), os_error_text(ec));
}

Result<CompressResult> compress_tier(std::string src_path, std::optional<std::string> dest_path,
                                     std::string tier) {
  const fs::path src(src_path);
  const fs::path out = dest_path && !trim_white_space(*dest_path).empty()
                           ? fs::path(*dest_path)
                           : default_compressed_path(src, COMPRESSED_FOLDER);
  const int level = compress_level(tier);

  Produced produced;
  if (level == 3) {
    auto copied = copy_original(src);
    if (!copied) return copied.failure();
    produced = std::move(copied).value();
  } else {
    auto encoded = compress_capped(src, out, level);
    if (!encoded) return encoded.failure();
    produced.encoded = std::move(encoded->bytes);
    produced.original_bytes = encoded->source_bytes;
    produced.size = encoded->size;
  }

  const ByteView bytes = produced.bytes();
  auto written = write_output(out, src, bytes);
  if (!written) return written.failure();

  CompressResult result;
  result.src_path = src_path;
  result.dest_path = path_text(out);
  result.file_name = lossy_utf8(last_component(src));
  result.original_bytes = produced.original_bytes;
  result.compressed_bytes = bytes.size();
  result.width = produced.size.width;
  result.height = produced.size.height;
  result.sha256 = sha256_hex(bytes);
  return result;
}

}  // namespace snapvale
