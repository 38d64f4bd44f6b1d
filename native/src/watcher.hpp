// Folder watching and ingest, and the photo tests that the scan, the watch, the rename and the
// favourites share.
#pragma once

#include <array>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app.hpp"
#include "result.hpp"

namespace snapvale {

// ---- photo tests ----

inline constexpr std::array<std::string_view, 13> PHOTO_EXTENSIONS = {
    "jpg", "jpeg", "png", "tif", "tiff", "webp", "heic", "nef", "cr2", "cr3", "arw", "raf", "dng"};

inline constexpr std::array<std::string_view, 7> EXCLUDED_FOLDERS = {
    "Selected",          "Client Favourites",  "Snapvale-compressed", "Snapvale-watermarked",
    "Snapvale-success",  "Snapvale-duplicate", "Snapvale-error"};

// The text after the last "." of the last component; none when there is no ".", when the only
// "." comes first, or for "." and "..". A name ending in "." has the empty extension.
std::optional<std::string> extension_of(const std::filesystem::path& path);

// The last component without its extension (the whole name when it has none).
std::string stem_of(const std::filesystem::path& path);

// True when the extension, lower-cased, is a photo extension.
bool has_photo_extension(const std::filesystem::path& path);

// A photo extension and no component of the whole path an excluded folder. No file-system call.
bool is_ingestible_photo(const std::filesystem::path& path);

// An existing regular file (links followed) with a photo extension.
bool is_photo_file(const std::filesystem::path& path);

// The path relative to the root (component-wise prefix), or the whole path when it lies
// elsewhere; as Unicode text with every "\" turned into "/".
std::string relative_path(const std::filesystem::path& root, const std::filesystem::path& path);

// ---- watches ----

struct WatcherState {
  std::mutex mutex;
};

Status start_watch(AppHandle& app, WatcherState& watches, std::string link_id, std::string root,
                   uint64_t stable_ms);
Status stop_watch(WatcherState& watches, std::string link_id);
Status stop_all_watches(WatcherState& watches);
Result<std::vector<std::string>> active_watches(WatcherState& watches);

// ---- outcome folders ----

Result<std::string> move_ingested(std::string path, std::string outcome);

}  // namespace snapvale
