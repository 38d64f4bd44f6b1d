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

// Full Unicode default case mappings of a whole string (final sigma, "ß" -> "SS").
std::string unicode_lower(std::string_view text);
std::string unicode_upper(std::string_view text);

// Removes characters with the Unicode White_Space property from both ends.
std::string_view trim_white_space(std::string_view text);

}  // namespace snapvale
