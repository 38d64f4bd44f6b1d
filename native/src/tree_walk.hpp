// The walk of a folder tree that the scan and the favourites share.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace snapvale {

using TreeVisit = std::function<void(const std::string& full_path, size_t rel_start)>;

// Calls visit(full_path, rel_start) for every entry below the root that is not a folder, where
// full_path.substr(rel_start) is the part below the root; folders below the root whose name is
// one of `skipped` are not entered. Each folder's entries are read whole and the folder closed
// before its sub-folders are walked, so depth costs no file descriptors.
//
// A folder that is reachable both by its real path and through a link is named by the real path,
// as the watch names it: links to folders are walked only once no real folder is left, and a
// folder already entered is not entered again.
void walk_tree(const std::string& root, std::span<const std::string_view> skipped,
               const TreeVisit& visit);

// Appends every entry below the folder that is not a folder, depth first in listing order,
// leaving out folders below it named as one of `skipped_folders`. Links to folders are followed
// after every real folder, and each folder is entered once, so a link loop ends and a folder
// that has a real path below the root is named by it.
void walk_files(const std::filesystem::path& folder, std::vector<std::filesystem::path>& out,
                std::span<const std::string_view> skipped_folders = {});

}  // namespace snapvale
