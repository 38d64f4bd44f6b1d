// The folder watcher: reports file-system changes under a folder and all its sub-folders, those
// created later included, to a callback that runs on the watcher's own thread. Releasing the
// watcher stops it: its thread, its operating-system handles and the callback end with it.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "result.hpp"

namespace snapvale::platform {

enum class ChangeKind {
  create,
  modify,
  remove,
  rename,  // the old name, the new name, or both in that order
  rescan,  // entries found by listing a folder (a new sub-folder, or after lost notifications)
  other,
};

struct ChangeNotification {
  ChangeKind kind = ChangeKind::other;
  // Full paths: the watched folder as it was given, followed by the path below it.
  std::vector<std::filesystem::path> paths;
};

struct WatchError {
  std::string text;
};

using WatchReport = std::variant<ChangeNotification, WatchError>;
using WatchCallback = std::function<void(WatchReport)>;

class FolderWatcher {
 public:
  virtual ~FolderWatcher() = default;

  // Watches the folder (links followed) and every folder below it. Entries that exist already
  // are not reported; the contents of sub-folders that appear later are.
  virtual Status watch(const std::filesystem::path& root) = 0;
};

// A watcher with the platform's default configuration.
Result<std::unique_ptr<FolderWatcher>> create_folder_watcher(WatchCallback callback);

}  // namespace snapvale::platform
