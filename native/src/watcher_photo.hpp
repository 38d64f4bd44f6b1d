// The photo tests and the folder and file names that the scan, the watch, the rename and the
// favourites share (module watcher).
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace snapvale {

// ---- photo tests ----

inline constexpr std::array<std::string_view, 13> PHOTO_EXTENSIONS = {
    "jpg", "jpeg", "png", "tif", "tiff", "webp", "heic", "nef", "cr2", "cr3", "arw", "raf", "dng"};

// ---- the folders and files that the application writes or skips ----

inline constexpr std::string_view SELECTED_FOLDER = "Selected";
inline constexpr std::string_view FAVOURITES_FOLDER = "Client Favourites";
inline constexpr std::string_view COMPRESSED_FOLDER = "Snapvale-compressed";
inline constexpr std::string_view WATERMARKED_FOLDER = "Snapvale-watermarked";
inline constexpr std::string_view SUCCESS_FOLDER = "Snapvale-success";
inline constexpr std::string_view DUPLICATE_FOLDER = "Snapvale-duplicate";
inline constexpr std::string_view ERROR_FOLDER = "Snapvale-error";

// Folders that hold copies or selections rather than the shoot's own files.
inline constexpr std::array<std::string_view, 4> COPY_FOLDERS = {
    SELECTED_FOLDER, FAVOURITES_FOLDER, COMPRESSED_FOLDER, WATERMARKED_FOLDER};

// What no watch or scan takes up: the copy folders and the outcome folders.
inline constexpr std::array<std::string_view, 7> EXCLUDED_FOLDERS = {
    SELECTED_FOLDER, FAVOURITES_FOLDER, COMPRESSED_FOLDER, WATERMARKED_FOLDER,
    SUCCESS_FOLDER,  DUPLICATE_FOLDER,  ERROR_FOLDER};

// A rename stages each photo as "{target}{STAGING_INFIX}{n}" before it takes its target.
inline constexpr std::string_view STAGING_INFIX = ".snvale_tmp_";
// A favourite is copied to "{target}{COPY_INFIX}{n}" first; not a staged name of the rename.
inline constexpr std::string_view COPY_INFIX = ".snvale_copy_";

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

// For a path that names no file and holds U+FFFD: the file it stands for most likely has a name
// that is not valid UTF-8, which reaches the page with U+FFFD in place of its bytes and so never
// names the file again. The cause to give instead of the system's "No such file or directory",
// telling the user to rename the file; nothing for any other path.
std::optional<std::string> unnamable_file_cause(const std::filesystem::path& path);

}  // namespace snapvale
