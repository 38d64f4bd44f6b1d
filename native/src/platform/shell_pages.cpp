/*
 * Finds an embedded page file by its path, expands its Brotli bytes into a string and picks a
 * content type from the extension. The functions share no state: decompress takes the entry a
 * lookup returns, while the content type rests on the path text alone.
 */
#include "platform/shell_pages.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

namespace snapvale::shell {

const PageFile* find_page_file(std::span<const PageFile> table, std::string_view path) {
  auto it =
      std::find_if(table.begin(), table.end(), [&](const PageFile& f) { return f.path == path; });
  // The pointer leads into the caller's table and lasts only as long as it; of duplicate paths the
  // first wins.
  return it == table.end() ? nullptr : &*it;
}

Result<std::string> decompress(const PageFile& file) {
  std::string out(file.size, '\0');
  // Room in the buffer going in, bytes written coming out, so a stream that ends early is caught
  // by the size check below.
  size_t decoded = out.size();
  // One byte of slack would let a longer stream pass as the recorded size; none is given.
  auto status = BrotliDecoderDecompress(file.stored_size, file.data, &decoded,
                                        reinterpret_cast<uint8_t*>(out.data()));
  if (status != BROTLI_DECODER_RESULT_SUCCESS || decoded != file.size) {
    return fail("decompress {}: the stored bytes are damaged", file.path);
  }
  return out;
}

std::string_view content_type_for(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 13> TYPES{{
      {"html", "text/html; charset=utf-8"},
      {"js", "text/javascript; charset=utf-8"},
      {"mjs", "text/javascript; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},
      {"svg", "image/svg+xml"},
      {"json", "application/json"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"ico", "image/x-icon"},
      {"webp", "image/webp"},
      {"woff2", "font/woff2"},
      {"woff", "font/woff"},
      {"txt", "text/plain; charset=utf-8"},
  }};
  auto slash = path.rfind('/');
  auto dot = path.rfind('.');
  // In "/v1.2/readme" the last dot comes before the last slash, so the path has no extension.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
    return "application/octet-stream";
  }
  std::string ext(path.substr(dot + 1));
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (const auto& [e, type] : TYPES) {
    if (e == ext) return type;
  }
  return "application/octet-stream";
}

}  // namespace snapvale::shell
