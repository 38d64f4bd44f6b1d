#include "compress.hpp"

#include <cerrno>
#include <system_error>
#include <utility>
#include <vector>

#include "files.hpp"
#include "platform/fs.hpp"
#include "text.hpp"
#include "watcher_photo.hpp"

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

// The output while it is written. Its earlier content is written over rather than emptied first
// (freeing a file's blocks and taking new ones costs more than writing over them), and the file
// is cut to the bytes written when it is closed, or when the writing stops early: no byte of an
// earlier copy is left behind the new one.
class Output {
 public:
  explicit Output(const fs::path& out) : out_(out) {}
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;
  ~Output() {
    if (file_) platform::set_length(file_.get(), written_);
  }

  // Creates the output folder and opens the output, replacing what is there, with the photo's
  // own permission bits, set before any byte is written so that no copy is ever readable by more
  // people than its photo.
  Status open(const fs::path& src, unsigned permissions) {
    if (names_the_source(out_, src)) {
      return fail("write {}: the output would replace the source photo", path_text(out_));
    }
    const fs::path folder = out_.parent_path();
    if (!folder.empty()) {
      std::error_code ec;
      fs::create_directories(folder, ec);
      if (ec) return fail(mkdir_error(folder, ec));
    }
    int err = platform::open_rewrite(out_, permissions, file_);
    if (err == EACCES) {
      // An earlier copy of a read-only photo is read-only too; it is still ours to replace.
      auto st = platform::file_info(out_, platform::Follow::no);
      if (st && st->type == platform::FileType::regular && st->owned &&
          platform::set_permissions(out_, st->permissions | platform::OWNER_WRITE) == 0) {
        err = platform::open_rewrite(out_, permissions, file_);
      }
    }
    if (err == 0) err = platform::set_permissions(file_.get(), permissions);
    if (err != 0) return failure(err);
    return {};
  }

  Status write(ByteView bytes) {
    if (int err = platform::write_all(file_.get(), bytes)) return failure(err);
    written_ += bytes.size();
    return {};
  }

  Status close() {
    int err = platform::set_length(file_.get(), written_);
    if (int closed = file_.close(); err == 0) err = closed;
    if (err != 0) return failure(err);
    return {};
  }

 private:
  Failure failure(int err) const {
    return fail(write_error(out_, std::error_code(err, std::system_category())));
  }

  const fs::path& out_;
  platform::ScopedFd file_;
  uint64_t written_ = 0;
};

Status write_output(const fs::path& out, const fs::path& src, unsigned permissions,
                    ByteView bytes) {
  Output file(out);
  if (auto opened = file.open(src, permissions); !opened) return opened;
  if (auto written = file.write(bytes); !written) return written;
  return file.close();
}

struct Produced {
  uint64_t original_bytes = 0;
  uint64_t written_bytes = 0;
  platform::Size size;
  std::string sha256;
};

// Level 3: the source's own bytes, with the size that its header records. The header is read
// first, from the bytes it needs; the copy and its digest then stream through a fixed buffer, so
// a file of any size needs no more memory than a small one.
Result<Produced> copy_original(const fs::path& src, const fs::path& out) {
  const std::string shown = path_text(src);
  SourceFile file;
  if (int err = file.open(src)) return fail("read {}: {}", shown, source_error_text(src, err));
  if (!file.regular()) return fail("read {}: {}", shown, NOT_REGULAR_TEXT);
  platform::ImageFormat format = platform::ImageFormat::unknown;
  if (int err = file.sniff(src, format)) return fail("format {}: {}", shown, errno_text(err));
  auto size = platform::read_dimensions(file.fd(), format);
  if (!size) return fail("dimensions {}: {}", shown, size.error());

  Output output(out);
  if (auto opened = output.open(src, file.permissions()); !opened) return opened.failure();
  Produced produced;
  produced.size = *size;
  Sha256 digest;
  std::vector<uint8_t> chunk(1 << 20);
  for (;;) {
    size_t n = 0;
    if (int err = platform::read_at(file.fd(), produced.original_bytes, chunk, n)) {
      return fail("read {}: {}", shown, errno_text(err));
    }
    if (n == 0) break;
    const ByteView piece(chunk.data(), n);
    if (auto written = output.write(piece); !written) return written.failure();
    digest.add(piece);
    produced.original_bytes += uint64_t(n);
  }
  if (auto closed = output.close(); !closed) return closed.failure();
  produced.written_bytes = produced.original_bytes;
  produced.sha256 = digest.hex();
  return produced;
}

}  // namespace

std::string source_error_text(const std::filesystem::path& src, int err) {
  if (err == ENOENT) {
    if (auto cause = unnamable_file_cause(src)) return *cause;
  }
  return errno_text(err);
}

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
  const QualityTier quality = parse_tier(tier);

  Produced produced;
  if (!is_capped(quality)) {
    auto copied = copy_original(src, out);
    if (!copied) return copied.failure();
    produced = std::move(copied).value();
  } else {
    auto encoded = compress_capped(src, out, quality);
    if (!encoded) return encoded.failure();
    auto written = write_output(out, src, encoded->permissions, encoded->bytes.bytes());
    if (!written) return written.failure();
    produced.sha256 = std::move(encoded->sha256);
    produced.original_bytes = encoded->source_bytes;
    produced.written_bytes = encoded->bytes.size();
    produced.size = encoded->size;
  }

  CompressResult result;
  result.src_path = src_path;
  result.dest_path = path_text(out);
  result.file_name = lossy_utf8(last_component(src));
  result.original_bytes = produced.original_bytes;
  result.compressed_bytes = produced.written_bytes;
  result.width = produced.size.width;
  result.height = produced.size.height;
  result.sha256 = std::move(produced.sha256);
  return result;
}

}  // namespace snapvale
