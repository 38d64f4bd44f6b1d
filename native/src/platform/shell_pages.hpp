// The page's files, compiled into the executable Brotli-compressed at build time, and how the
// shell serves them.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "result.hpp"

namespace snapvale::shell {

struct PageFile {
  std::string_view path;  // "/index.html", "/assets/index-<hash>.js", ...
  const unsigned char* data;
  size_t stored_size;  // compressed
  size_t size;         // after decompression
};

// The table made by the build (generated source).
std::span<const PageFile> page_files();
// The 32x32 window icon as PNG (generated source).
std::span<const unsigned char> window_icon_png();

// The entry served under the path, compared byte for byte; nullptr when there is none.
const PageFile* find_page_file(std::span<const PageFile> table, std::string_view path);

// The file's content; an error when the stored bytes do not decompress to the recorded size.
Result<std::string> decompress(const PageFile& file);

// The content type of a path by its extension (module scripts need a JavaScript type).
std::string_view content_type_for(std::string_view path);

}  // namespace snapvale::shell
