// Copies of the favourite photos into "Client Favourites" (or any destination folder).
#include "favorites.hpp"

#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "files.hpp"
#include "platform/fs.hpp"
#include "text.hpp"
#include "tree_walk.hpp"
#include "watcher_photo.hpp"

namespace snapvale {

namespace {

namespace fs = std::filesystem;

std::string text_key(const std::string& text) {
  return is_valid_utf8(text) ? unicode_lower(text) : std::string();
}

// The key of a requested name: its whole text, or the stem of its last component.
std::string request_key(std::string_view trimmed, bool match_by_stem) {
  std::string_view basis = trimmed;
  if (match_by_stem) {
    auto cut = trimmed.find_last_of("/\\");
    std::string_view last = cut == std::string_view::npos ? trimmed : trimmed.substr(cut + 1);
    if (!last.empty() && last != "." && last != "..") {
      return unicode_lower(stem_of(fs::path(std::string(last))));
    }
  }
  return unicode_lower(basis);
}

std::string numbered_name(const std::string& fname, uint64_t n) {
  std::string stem = stem_of(fname);
  if (stem.empty()) stem = "file";
  auto extension = extension_of(fname);
  return fmt::format("{}-{}{}", stem, n, extension ? fmt::format(".{}", *extension) : "");
}

// Copies to a sibling first and renames it over the target, so that a copy cut short never
// leaves a photo half written or an older file half overwritten, and a target that is the source
// itself (a destination inside the source) is not truncated. The sibling's name is not a staged
// name of the rename, which would take it up as a finished photo.
std::error_code copy_replacing(const fs::path& src, const fs::path& target) {
  for (unsigned attempt = 0;; ++attempt) {
    fs::path partial = fmt::format("{}{}{}", target.native(), COPY_INFIX, attempt);
    std::error_code ec = copy_file_exclusive(src, partial);
    if (ec == std::errc::file_exists) continue;
    if (ec) return ec;
    fs::rename(partial, target, ec);
    if (ec) platform::remove_file(partial);
    return ec;
  }
}

struct Copied {
  fs::path target;
  uint64_t bytes = 0;
};

// Copies one matched file to its own name, or, when a copy of this run holds that name, to the
// numbered name from `next_number`. A file from before the run at the target is replaced; a copy
// of this run never is: the number moves on past it. A failure answers its cause.
Result<Copied> copy_one(const fs::path& src, const std::string& fname, const fs::path& dest,
                        uint64_t next_number, std::unordered_set<std::string>& written) {
  int error = 0;
  auto st = platform::file_info(src, platform::Follow::links, error);
  if (!st) return fail(errno_text(error));
  // Opening a FIFO or a device for reading could block or never end.
  if (st->type != platform::FileType::regular) return fail("not a regular file");

  std::string name = fname;
  std::string key = unicode_lower(fname);
  for (uint64_t n = next_number; written.contains(key); ++n) {
    name = numbered_name(fname, n);
    key = unicode_lower(name);
  }
  fs::path target = dest / name;
  if (std::error_code ec = copy_replacing(src, target)) return fail(os_error_text(ec));
  written.insert(std::move(key));
  auto copied = stat_path(target);
  return Copied{target, copied ? copied->size : st->size};
}

}  // namespace

void to_json(bridge::OrderedJson& j, const CopiedFile& file) {
  j = bridge::OrderedJson{
      {"name", file.name}, {"src", file.src}, {"dest", file.dest}, {"bytes", file.bytes}};
}

void to_json(bridge::OrderedJson& j, const ExtractResult& result) {
  j = bridge::OrderedJson::object();
  j["copied"] = result.copied;
  j["missing"] = result.missing;
  j["total_copied_bytes"] = result.total_copied_bytes;
  j["dest_dir"] = result.dest_dir;
}

std::string sanitize_folder_name(std::string_view text) {
  std::string valid = lossy_utf8(text);
  std::string out;
  out.reserve(valid.size());
  const auto* s = reinterpret_cast<const uint8_t*>(valid.data());
  const auto n = static_cast<int32_t>(valid.size());
  for (int32_t i = 0; i < n;) {
    int32_t start = i;
    UChar32 c;
    U8_NEXT(s, i, n, c);
    bool unsafe = c < 0x20 || (c >= 0x7F && c <= 0x9F) ||
                  (c < 0x80 && std::string_view("/\\:*?\"<>|").find(static_cast<char>(c)) !=
                                   std::string_view::npos);
    if (unsafe) {
      out += '-';
    } else {
      out.append(valid, static_cast<size_t>(start), static_cast<size_t>(i - start));
    }
  }
  return out;
}

fs::path favourites_dir(const fs::path& parent_dir, const std::optional<std::string>& client) {
  fs::path base = parent_dir / std::string(FAVOURITES_FOLDER);
  if (!client || trim_white_space(*client).empty()) return base;
  std::string cleaned = sanitize_folder_name(*client);
  std::string_view name = trim_white_space(cleaned);
  while (!name.empty() && name.front() == '.') name.remove_prefix(1);
  while (!name.empty() && name.back() == '.') name.remove_suffix(1);
  name = trim_white_space(name);
  if (name.empty()) return base / "client";
  return base / std::string(name);
}

void collect_files(const fs::path& folder, std::vector<fs::path>& out) {
  walk_files(folder, out, COPY_FOLDERS);
}

Result<ExtractResult> extract_files(const std::vector<std::string>& names,
                                    const std::string& source, const std::string& dest,
                                    bool match_by_stem) {
  auto source_stat = stat_path(source);
  if (!source_stat || !source_stat->directory)
    return fail("source folder not found: {}", shown_path(source));

  // The whole walk ends before the first copy, so copies made now are never matched now.
  std::vector<fs::path> files;
  collect_files(source, files);
  std::unordered_map<std::string, std::vector<size_t>> by_stem;
  std::unordered_map<std::string, std::vector<size_t>> by_name;
  for (size_t i = 0; i < files.size(); ++i) {
    std::string name = files[i].filename().native();
    by_stem[text_key(stem_of(name))].push_back(i);
    by_name[text_key(name)].push_back(i);
  }

  std::error_code ec;
  fs::create_directories(dest, ec);
  if (ec) return fail("mkdir {}: {}", dest, os_error_text(ec));

  ExtractResult result;
  result.dest_dir = dest;
  std::unordered_set<std::string> written;
  for (const std::string& requested : names) {
    std::string_view trimmed = trim_white_space(requested);
    if (trimmed.empty()) continue;
    const auto& table = match_by_stem ? by_stem : by_name;
    auto found = table.find(request_key(trimmed, match_by_stem));
    if (found == table.end()) {
      result.missing.emplace_back(trimmed);
      continue;
    }
    for (size_t index : found->second) {
      const fs::path& src = files[index];
      std::string fname = src.filename().native();
      if (fname.empty() || !is_valid_utf8(fname)) fname = "file";
      auto copied = copy_one(src, fname, dest, result.copied.size() + 1, written);
      if (!copied) return fail("copy {}: {}", path_text(src), copied.error());
      result.copied.push_back(
          CopiedFile{fname, path_text(src), path_text(copied->target), copied->bytes});
      result.total_copied_bytes += copied->bytes;
    }
  }
  return result;
}

Result<std::string> favourites_dest(std::string parent_dir, std::optional<std::string> client) {
  return path_text(favourites_dir(parent_dir, client));
}

Result<ExtractResult> extract_client_favourites(std::vector<std::string> names,
                                                std::string parent_dir,
                                                std::optional<std::string> client,
                                                bool match_by_stem) {
  if (names.empty()) return fail("no favourites to copy");
  std::string dest = path_text(favourites_dir(parent_dir, client));
  return extract_files(names, parent_dir, dest, match_by_stem);
}

Result<ExtractResult> extract_selected(std::vector<std::string> names, std::string source_dir,
                                       std::string dest_dir, bool match_by_stem) {
  return extract_files(names, source_dir, dest_dir, match_by_stem);
}

}  // namespace snapvale
