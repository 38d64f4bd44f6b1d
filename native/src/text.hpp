// Unicode text helpers shared by every module: lossy UTF-8, full case mappings, White_Space
// trimming, and the display form of paths.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace snapvale {

// The bytes as UTF-8, every invalid sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);

// A path as Unicode text (invalid sequences become U+FFFD); also its display form in texts.
std::string path_text(const std::filesystem::path& path);

// At most the first `limit` bytes of a text, cut between characters, with "…" when something was
// cut: for quoting values of any size in messages.
std::string text_prefix(std::string_view text, size_t limit);
// A path given by the page, as quoted in a message. No longer path names a file, so a real one is
// never cut.
inline constexpr size_t SHOWN_PATH_BYTES = 4096;
inline std::string shown_path(std::string_view path) { return text_prefix(path, SHOWN_PATH_BYTES); }
// An id or another short value given by the page, as quoted in a message.
inline constexpr size_t SHOWN_VALUE_BYTES = 64;
inline std::string shown_value(std::string_view text) {
  return text_prefix(text, SHOWN_VALUE_BYTES);
}

// Full Unicode default case mappings of a whole string (final sigma, "ß" -> "SS").
std::string unicode_lower(std::string_view text);
std::string unicode_upper(std::string_view text);

// Removes characters with the Unicode White_Space property from both ends.
std::string_view trim_white_space(std::string_view text);

}  // namespace snapvale
