// Stored JSON files in the configuration directory ("folders.json", the ledgers): one lock per
// file around every read-change-write, held against the other threads of this process and against
// other processes on the same folder, and a whole-file write through a "json.tmp" sibling of this
// process's own that is synced before it replaces the file, so a crash leaves the old or the new
// content.
#pragma once

#include <filesystem>
#include <mutex>
#include <string_view>

#include "platform/fs.hpp"
#include "result.hpp"

namespace snapvale {

// Held for the whole read-change-write of one stored file: the file's process-wide mutex, then an
// advisory lock (flock) on its lock file "<file>.lock", which holds off other processes (a second
// window, the headless host) working on the same configuration folder.
class StoredFileLock {
 public:
  StoredFileLock(StoredFileLock&& other) noexcept;
  StoredFileLock& operator=(StoredFileLock&& other) noexcept;
  StoredFileLock(const StoredFileLock&) = delete;
  StoredFileLock& operator=(const StoredFileLock&) = delete;
  ~StoredFileLock();

  // False when the lock file could not be opened or locked (a read-only or full folder): then
  // only this process is held off, and the write that follows fails with its own text.
  bool across_processes() const { return fd_.valid(); }

  // Deletes the lock file while it is held, for a stored file that is gone for good. A process
  // waiting on it takes the lock file that replaces it.
  void remove_lock_file();

 private:
  friend StoredFileLock lock_stored_file(const std::filesystem::path& file);
  StoredFileLock() = default;

  std::unique_lock<std::mutex> in_process_;
  std::filesystem::path lock_path_;
  platform::ScopedFd fd_;
};

StoredFileLock lock_stored_file(const std::filesystem::path& file);

// The sibling that holds this process's new content while it is written:
// "x.json" -> "x.{pid}.json.tmp". Writes of one file within the process are serialised by its
// lock, so no two writes share a temporary file.
std::filesystem::path temp_sibling(const std::filesystem::path& file);

// With the file's lock held: writes the content to the temporary sibling, syncs it, renames it
// over the file and syncs the folder. Temporary files that earlier failed or killed writes of the
// file left behind are removed first. Failures: "write {tmp}: {cause}" before the rename,
// "commit {what}: {cause}" from the rename on; the temporary file is left in place when the rename
// fails.
Status write_stored_file(const StoredFileLock& held, const std::filesystem::path& file,
                         std::string_view content, std::string_view what);

}  // namespace snapvale
