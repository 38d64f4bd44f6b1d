/*
 * Walks a folder tree depth first with an explicit stack of frames, each holding one folder's
 * listing and a cursor into it. Entries that are not folders go to the visitor at once, real
 * sub-folders are pushed, and links to folders wait in a queue until the stack is empty. One set
 * of folder ids covers both phases, so a folder reached twice is walked once.
 */
#include "tree_walk.hpp"

#include <algorithm>
#include <cstdint>
#include <unordered_set>
#include <utility>

#include "platform/fs.hpp"

namespace snapvale {

namespace {

using platform::FileType;

struct FolderIdHash {
  size_t operator()(const platform::FileId& id) const {
    return std::hash<uint64_t>()(id.inode * 1000003u ^ id.device);
  }
};

}  // namespace

void walk_tree(const std::string& root, std::span<const std::string_view> skipped,
               const TreeVisit& visit) {
  struct Frame {
    std::string prefix;  // the folder's path followed by "/"
    std::vector<platform::FolderEntry> entries;
    size_t next = 0;
  };
  std::vector<Frame> stack;
  std::vector<std::string> linked;  // links to folders, in the order they were met
  size_t next_linked = 0;
  std::unordered_set<platform::FileId, FolderIdHash> entered;

  // A folder that cannot be listed, or was entered before, pushes nothing and the walk goes on
  // without an error.
  auto enter = [&](std::string folder) {
    platform::FolderListing listing;
    if (platform::list_folder(folder, listing) != 0 || !entered.insert(listing.id).second) return;
    Frame frame;
    frame.prefix = std::move(folder);
    if (!frame.prefix.ends_with('/')) frame.prefix += '/';
    frame.entries = std::move(listing.entries);
    stack.push_back(std::move(frame));
  };
  auto is_folder = [](const std::string& path) {
    auto info = platform::file_info(path);
    return info && info->type == FileType::directory;
  };

  enter(root);
  if (stack.empty()) return;
  // For root "/a" the prefix is "/a/" and rel_start is 3; paths under linked folders start with
  // the same prefix.
  const size_t rel_start = stack.front().prefix.size();
  for (;;) {
    if (stack.empty()) {
      if (next_linked == linked.size()) break;
      enter(std::move(linked[next_linked++]));
      continue;
    }
    Frame& frame = stack.back();
    if (frame.next == frame.entries.size()) {
      stack.pop_back();
      continue;
    }
    const auto& [name, type] = frame.entries[frame.next++];
    std::string full = frame.prefix + name;
    FileType kind = type;
    // If this lookup fails too, the kind stays unknown and the entry is visited as a non-folder.
    if (kind == FileType::unknown) {
      if (auto info = platform::file_info(full, platform::Follow::no)) kind = info->type;
    }
    const bool real_folder = kind == FileType::directory;
    const bool linked_folder = kind == FileType::link && is_folder(full);
    if (!real_folder && !linked_folder) {
      visit(full, rel_start);
      continue;
    }
    // Tested only for folders, so a plain file with a skipped name is still visited.
    if (std::find(skipped.begin(), skipped.end(), name) != skipped.end()) continue;
    if (linked_folder) {
      linked.push_back(std::move(full));
    } else {
      enter(std::move(full));  // may grow the stack; `frame` is not used after this
    }
  }
}

void walk_files(const std::filesystem::path& folder, std::vector<std::filesystem::path>& out,
                std::span<const std::string_view> skipped_folders) {
  walk_tree(folder.native(), skipped_folders,
            [&](const std::string& full, size_t) { out.emplace_back(full); });
}

}  // namespace snapvale
