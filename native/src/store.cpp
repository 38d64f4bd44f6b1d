#include "store.hpp"

#include <algorithm>
#include <cerrno>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "files.hpp"
#include "text.hpp"

namespace snapvale {

namespace {

std::mutex& mutex_for(const std::filesystem::path& file) {
  static std::mutex registry_mutex;
  // One entry per stored file the process ever touched: a few links' worth, never erased, so a
  // reference stays valid while it is held.
  static std::map<std::string, std::unique_ptr<std::mutex>> registry;
  std::error_code ec;
  std::filesystem::path full = std::filesystem::absolute(file, ec);
  std::string key = (ec ? file : full).lexically_normal().native();
  std::lock_guard lock(registry_mutex);
  auto& slot = registry[key];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

// The parts of a temporary sibling's name around the process id: "x." and ".json.tmp" for
// "x.json".
std::pair<std::string, std::string> temp_name_parts(const std::filesystem::path& file) {
  std::string name = file.filename().native();
  constexpr std::string_view JSON = ".json";
  if (name.size() > JSON.size() && name.ends_with(JSON)) {
    return {name.substr(0, name.size() - JSON.size()) + ".", ".json.tmp"};
  }
  return {name + ".", ".tmp"};
}

// Removes the temporary siblings of the file that writes which failed or were killed left: those
// of any process, and the single "x.json.tmp" of earlier versions. Only called with the lock held
// across processes, so no other write of the file is under way.
void remove_leftover_temps(const std::filesystem::path& file) {
  const auto [head, tail] = temp_name_parts(file);
  const std::string legacy = head.substr(0, head.size() - 1) + tail;
  std::filesystem::path dir = file.parent_path();
  if (dir.empty()) dir = ".";
  platform::FolderListing listing;
  if (platform::list_folder(dir, listing) != 0) return;
  for (const auto& entry : listing.entries) {
    std::string_view name = entry.name;
    bool ours = name == legacy;
    if (!ours && name.size() > head.size() + tail.size() && name.starts_with(head) &&
        name.ends_with(tail)) {
      std::string_view pid = name.substr(head.size(), name.size() - head.size() - tail.size());
      ours = std::all_of(pid.begin(), pid.end(), [](char c) { return c >= '0' && c <= '9'; });
    }
    if (ours) platform::remove_file(dir / entry.name);
  }
}

}  // namespace

StoredFileLock::StoredFileLock(StoredFileLock&& other) noexcept = default;

StoredFileLock& StoredFileLock::operator=(StoredFileLock&& other) noexcept {
  if (this != &other) {
    // The advisory lock goes before the mutex, as in the destructor.
    fd_ = std::move(other.fd_);
    lock_path_ = std::move(other.lock_path_);
    in_process_ = std::move(other.in_process_);
  }
  return *this;
}

// Closing the descriptor (the last member) releases the advisory lock; the mutex goes after it.
StoredFileLock::~StoredFileLock() = default;

void StoredFileLock::remove_lock_file() {
  if (fd_.valid()) platform::remove_file(lock_path_);
}

StoredFileLock lock_stored_file(const std::filesystem::path& file) {
  StoredFileLock lock;
  lock.in_process_ = std::unique_lock<std::mutex>(mutex_for(file));
  lock.lock_path_ = file;
  lock.lock_path_ += ".lock";
  bool made_folder = false;
  // A holder may delete the lock file (remove_lock_file) while others wait on it; whoever then gets
  // the deleted file's lock must start over on the file that now stands under the name.
  for (int attempt = 0; attempt < 100; ++attempt) {
    platform::ScopedFd fd;
    int err = platform::open_read_or_create(lock.lock_path_, fd);
    if (err == ENOENT && !made_folder) {
      made_folder = true;
      std::error_code ec;
      std::filesystem::create_directories(lock.lock_path_.parent_path(), ec);
      continue;
    }
    if (err != 0) break;
    if (platform::lock_file(fd.get(), platform::LockKind::exclusive) != 0) break;
    auto held = platform::file_info(fd.get(), err);
    if (!held) break;
    auto named = platform::file_info(lock.lock_path_);
    if (named && named->id == held->id) {
      lock.fd_ = std::move(fd);
      break;
    }
  }
  return lock;
}

std::filesystem::path temp_sibling(const std::filesystem::path& file) {
  const auto [head, tail] = temp_name_parts(file);
  return file.parent_path() / (head + std::to_string(platform::process_id()) + tail);
}

Status write_stored_file(const StoredFileLock& held, const std::filesystem::path& file,
                         std::string_view content, std::string_view what) {
  if (held.across_processes()) remove_leftover_temps(file);
  std::filesystem::path tmp = temp_sibling(file);
  auto failed = platform::replace_file(file, tmp, content);
  if (!failed) return {};
  if (failed->step == platform::ReplaceStep::write) {
    return fail("write {}: {}", path_text(tmp), errno_text(failed->error));
  }
  return fail("commit {}: {}", what, errno_text(failed->error));
}

}  // namespace snapvale
