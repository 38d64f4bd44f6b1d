// The favourites list read from a CSV file. There is no fixed column layout and no quoting
// beyond quote marks at the ends of a cell: the first cell of a line that names a photo wins.
#include <algorithm>
#include <filesystem>

#include "favorites.hpp"
#include "files.hpp"
#include "text.hpp"
#include "watcher_photo.hpp"

namespace snapvale {

namespace {

std::string_view clean_cell(std::string_view cell) {
  cell = trim_white_space(cell);
  while (!cell.empty() && cell.front() == '"') cell.remove_prefix(1);
  while (!cell.empty() && cell.back() == '"') cell.remove_suffix(1);
  return cell;
}

// Cells may carry a folder part written with either separator.
bool names_photo(std::string_view cell) {
  auto cut = cell.find_last_of("/\\");
  std::string_view last = cut == std::string_view::npos ? cell : cell.substr(cut + 1);
  return has_photo_extension(std::filesystem::path(std::string(last)));
}

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (;;) {
    auto at = text.find(separator);
    if (at == std::string_view::npos) {
      parts.push_back(text);
      return parts;
    }
    parts.push_back(text.substr(0, at));
    text.remove_prefix(at + 1);
  }
}

}  // namespace

std::vector<std::string> parse_csv_names(std::string_view text) {
  std::vector<std::string> names;
  if (text.empty()) return names;
  if (text.back() == '\n') text.remove_suffix(1);
  std::vector<std::string_view> lines = split(text, '\n');
  for (size_t index = 0; index < lines.size(); ++index) {
    std::string_view line = lines[index];
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::vector<std::string_view> cells;
    for (std::string_view cell : split(line, ',')) cells.push_back(clean_cell(cell));

    auto photo = std::find_if(cells.begin(), cells.end(), names_photo);
    if (photo != cells.end()) {
      names.emplace_back(*photo);
      continue;
    }
    auto filled = std::find_if(cells.begin(), cells.end(), [](auto c) { return !c.empty(); });
    // A first line without a photo is taken for a header.
    if (filled != cells.end() && index != 0) names.emplace_back(*filled);
  }
  return names;
}

Result<std::vector<std::string>> parse_favorites_csv(std::string path) {
  std::error_code ec;
  auto text = read_file(path, ec);
  if (!text) return fail("read {}: {}", path, os_error_text(ec));
  // UTF-16 without a byte-order mark is valid UTF-8 byte for byte, but full of NULs.
  if (!is_valid_utf8(*text) || text->find('\0') != std::string::npos) {
    return fail("read {}: the file is not UTF-8 text", path);
  }
  return parse_csv_names(*text);
}

}  // namespace snapvale
