/*
 * Unicode helpers over ICU for text held as UTF-8 bytes: validation, repair, case mapping,
 * shortening and trimming. Ill-formed input never causes a failure: case mapping and path_text
 * first pass it through lossy_utf8, and trimming stops at it. Lengths and limits count bytes, not
 * characters.
 */
#include "text.hpp"

#include <unicode/ucasemap.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <memory>

namespace snapvale {

namespace {

struct CaseMapCloser {
  void operator()(UCaseMap* map) const { ucasemap_close(map); }
};

using CaseMapFn = int32_t (*)(const UCaseMap*, char*, int32_t, const char*, int32_t, UErrorCode*);

std::string map_case(std::string_view text, CaseMapFn fn) {
  UErrorCode status = U_ZERO_ERROR;
  // The root locale gives the default (language-independent) mappings.
  std::unique_ptr<UCaseMap, CaseMapCloser> map(ucasemap_open("", 0, &status));
  if (U_FAILURE(status)) return std::string(text);
  std::string valid = lossy_utf8(text);
  std::string out(valid.size() + 16, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    // ICU functions do nothing when entered with a failure status, so the overflow of the first
    // pass must be cleared.
    status = U_ZERO_ERROR;
    int32_t n = fn(map.get(), out.data(), static_cast<int32_t>(out.size()), valid.data(),
                   static_cast<int32_t>(valid.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      // On overflow n is the full length needed. Ten "ΐ" take 20 bytes, so the buffer has 36, but
      // their upper case needs 60; the second pass gets exactly 60. The missing terminator is then
      // only a warning, which U_FAILURE ignores.
      out.resize(static_cast<size_t>(n));
      continue;
    }
    if (U_FAILURE(status)) return valid;
    out.resize(static_cast<size_t>(n));
    return out;
  }
  return valid;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  int32_t i = 0;
  const auto* s = reinterpret_cast<const uint8_t*>(bytes.data());
  const auto n = static_cast<int32_t>(bytes.size());
  while (i < n) {
    UChar32 c;
    U8_NEXT(s, i, n, c);
    if (c < 0) return false;
  }
  return true;
}

// Each ill-formed sequence becomes one U+FFFD, so the text can grow: the 3 bytes "a", 0xFF, "b"
// become 5.
std::string lossy_utf8(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 8);
  int32_t i = 0;
  const auto* s = reinterpret_cast<const uint8_t*>(bytes.data());
  const auto n = static_cast<int32_t>(bytes.size());
  while (i < n) {
    int32_t start = i;
    UChar32 c;
    U8_NEXT(s, i, n, c);
    if (c < 0) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(bytes.data() + start, static_cast<size_t>(i - start));
    }
  }
  return out;
}

// The ellipsis comes on top of the limit, so a cut text can take limit + 3 bytes. With "aébc" and
// limit 2, the cut falls inside "é", moves back to 1 and gives "a…".
std::string text_prefix(std::string_view text, size_t limit) {
  if (text.size() <= limit) return std::string(text);
  size_t cut = limit;
  // Back to the first byte of a UTF-8 sequence, so no character is split.
  for (int back = 0; back < 3 && cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80;
       ++back) {
    --cut;
  }
  return std::string(text.substr(0, cut)) + "\u2026";
}

std::string path_text(const std::filesystem::path& path) { return lossy_utf8(path.native()); }

std::string unicode_lower(std::string_view text) { return map_case(text, ucasemap_utf8ToLower); }

std::string unicode_upper(std::string_view text) { return map_case(text, ucasemap_utf8ToUpper); }

// Returns a view into the caller's buffer, which must outlive it. Text that is all white space
// ends with begin == end and gives an empty view.
std::string_view trim_white_space(std::string_view text) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const auto n = static_cast<int32_t>(text.size());
  int32_t begin = 0;
  while (begin < n) {
    int32_t next = begin;
    UChar32 c;
    U8_NEXT(s, next, n, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    begin = next;
  }
  int32_t end = n;
  while (end > begin) {
    int32_t prev = end;
    UChar32 c;
    U8_PREV(s, 0, prev, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = prev;
  }
  return text.substr(static_cast<size_t>(begin), static_cast<size_t>(end - begin));
}

}  // namespace snapvale
