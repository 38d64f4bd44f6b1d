/*
 * Decides by name which paths count as photos and turns a path into text relative to a root. The
 * extension and the stem are cut at the same last dot, and the photo tests build on that
 * extension. Most of this works on the path's text alone; `is_photo_file` and
 * `unnamable_file_cause` also ask the file system.
 */
#include "watcher_photo.hpp"

#include <algorithm>
#include <cerrno>
#include <vector>

#include "files.hpp"
#include "platform/fs.hpp"
#include "text.hpp"

namespace snapvale {

namespace {

// Components as the platform splits a path, without empty names and inner "." segments, so that
// "a//b/" and "a/./b" compare like "a/b".
std::vector<std::string> components(const std::filesystem::path& path) {
  std::vector<std::string> out;
  for (const auto& part : path) {
    const std::string& name = part.native();
    if (name.empty()) continue;
    // A leading "." is kept, so "./a" and "a" stay different.
    if (name == "." && !out.empty()) continue;
    out.push_back(name);
  }
  return out;
}

}  // namespace

std::optional<std::string> extension_of(const std::filesystem::path& path) {
  std::string name = path.filename().native();
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  auto dot = name.rfind('.');
  // "a.tar.gz" gives "gz" and ".jpg" gives none, while "a." gives an empty extension, which is not
  // the same as none.
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

std::string stem_of(const std::filesystem::path& path) {
  std::string name = path.filename().native();
  if (!extension_of(path)) return name;
  return name.substr(0, name.rfind('.'));
}

bool has_photo_extension(const std::filesystem::path& path) {
  auto ext = extension_of(path);
  if (!ext || ext->empty() || !is_valid_utf8(*ext)) return false;
  std::string lower = unicode_lower(*ext);
  return std::find(PHOTO_EXTENSIONS.begin(), PHOTO_EXTENSIONS.end(), lower) !=
         PHOTO_EXTENSIONS.end();
}

bool is_ingestible_photo(const std::filesystem::path& path) {
  if (!has_photo_extension(path)) return false;
  // Looks at every component, so an excluded folder counts at any depth, also above the watched
  // root. Names are compared exactly.
  for (const auto& part : path) {
    const std::string& name = part.native();
    if (std::find(EXCLUDED_FOLDERS.begin(), EXCLUDED_FOLDERS.end(), name) !=
        EXCLUDED_FOLDERS.end()) {
      return false;
    }
  }
  return true;
}

bool is_photo_file(const std::filesystem::path& path) {
  auto st = stat_path(path);
  return st && st->regular && has_photo_extension(path);
}

std::string relative_path(const std::filesystem::path& root, const std::filesystem::path& path) {
  std::vector<std::string> r = components(root);
  std::vector<std::string> p = components(path);
  std::string rest;
  // The size test must come first, since `std::equal` reads as many components from `p` as `r`
  // has. Whole components are compared: under "/w/a", "/w/a/b//c.jpg" gives "b/c.jpg", but
  // "/w/ab/c.jpg" is outside and stays whole.
  bool under = p.size() >= r.size() && std::equal(r.begin(), r.end(), p.begin());
  if (under) {
    for (size_t i = r.size(); i < p.size(); ++i) {
      // The root component "/" already ends with the separator.
      if (!rest.empty() && rest.back() != '/') rest += '/';
      rest += p[i];
    }
  } else {
    rest = path.native();
  }
  std::string text = lossy_utf8(rest);
  std::replace(text.begin(), text.end(), '\\', '/');
  return text;
}

std::optional<std::string> unnamable_file_cause(const std::filesystem::path& path) {
  if (path.native().find("\xEF\xBF\xBD") == std::string::npos) return std::nullopt;
  int error = 0;
  // A path that holds the replacement character and exists is fine, and links are not followed, so
  // a dangling one exists too. Only ENOENT suggests that the character replaced bytes of the real
  // name.
  if (platform::file_info(path, platform::Follow::no, error) || error != ENOENT)
    return std::nullopt;
  return "the file name is not valid UTF-8 text \u2014 rename the file";
}

}  // namespace snapvale
