#include "tree_walk.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <unordered_set>
#include <utility>

namespace snapvale {

namespace {

struct FolderId {
  dev_t dev;
  ino_t ino;
  bool operator==(const FolderId&) const = default;
};

struct FolderIdHash {
  size_t operator()(const FolderId& id) const {
    return std::hash<uint64_t>()(static_cast<uint64_t>(id.ino) * 1000003u ^
                                 static_cast<uint64_t>(id.dev));
  }
};

}  // namespace

void walk_tree(const std::string& root, std::span<const std::string_view> skipped,
               const TreeVisit& visit) {
  struct Frame {
    std::string prefix;  // the folder's path followed by "/"
    std::vector<std::pair<std::string, unsigned char>> entries;
    size_t next = 0;
  };
  std::vector<Frame> stack;
  std::vector<std::string> linked;  // links to folders, in the order they were met
  size_t next_linked = 0;
  std::unordered_set<FolderId, FolderIdHash> entered;

  auto enter = [&](std::string folder) {
    DIR* d = ::opendir(folder.c_str());
    if (d == nullptr) return;
    struct stat st {};
    if (::fstat(::dirfd(d), &st) != 0 || !entered.insert({st.st_dev, st.st_ino}).second) {
      ::closedir(d);
      return;
    }
    Frame frame;
    frame.prefix = std::move(folder);
    if (!frame.prefix.ends_with('/')) frame.prefix += '/';
    while (const dirent* e = ::readdir(d)) {
      std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      frame.entries.emplace_back(std::string(name), e->d_type);
    }
    ::closedir(d);
    stack.push_back(std::move(frame));
  };
  auto is_folder = [](const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  };

  enter(root);
  if (stack.empty()) return;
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
    unsigned char kind = type;
    if (kind == DT_UNKNOWN) {
      struct stat st {};
      if (::lstat(full.c_str(), &st) == 0) {
        kind = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : DT_REG;
      }
    }
    const bool real_folder = kind == DT_DIR;
    const bool linked_folder = kind == DT_LNK && is_folder(full);
    if (!real_folder && !linked_folder) {
      visit(full, rel_start);
      continue;
    }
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
