// The file system as the modules use it: descriptors that close themselves, whole reads and
// writes, the synced and never-replacing ways of putting a file in place, folder listings and
// advisory locks. Failures are the system's error numbers (the <cerrno> values, 0 for none) or
// std::error_code, so that callers word them with errno_text / os_error_text as before.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace snapvale::platform {

// An open file or folder, owned by one object at a time and closed once, when that owner ends
// or closes it.
class ScopedFd {
 public:
  ScopedFd() = default;
  explicit ScopedFd(int fd) : fd_(fd) {}
  ScopedFd(ScopedFd&& other) noexcept;
  ScopedFd& operator=(ScopedFd&& other) noexcept;
  ScopedFd(const ScopedFd&) = delete;
  ScopedFd& operator=(const ScopedFd&) = delete;
  ~ScopedFd();

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }
  // Hands the descriptor over to the caller, who closes it.
  int release();
  // Closes now: the error number of the close (a late write error shows here), 0 when it
  // closed cleanly or nothing was open.
  int close();

 private:
  int fd_ = -1;
};

// ---- what a name stands for ----

enum class FileType { regular, directory, link, other, unknown };

// Which file a name stands for, whatever the name.
struct FileId {
  uint64_t device = 0;
  uint64_t inode = 0;
  bool operator==(const FileId&) const = default;
};

struct FileTime {
  int64_t seconds = 0;  // since the Unix epoch; negative before it
  uint32_t nanoseconds = 0;
  bool operator==(const FileTime&) const = default;
};

struct FileInfo {
  FileType type = FileType::unknown;
  uint64_t size = 0;
  unsigned permissions = 0;  // the nine read/write/run bits, 0777 for all
  bool owned = false;        // owned by this process's user
  FileId id;
  FileTime accessed;
  FileTime modified;
};

inline constexpr unsigned OWNER_WRITE = 0200;

enum class Follow { links, no };

// Metadata of what the path names (links followed, or of a link itself with Follow::no);
// nothing, with the error number in `error`, when it cannot be read.
std::optional<FileInfo> file_info(const std::filesystem::path& path, Follow follow, int& error);
std::optional<FileInfo> file_info(const std::filesystem::path& path, Follow follow = Follow::links);
std::optional<FileInfo> file_info(int fd, int& error);

uint64_t process_id();

// ---- opening ----

enum class Wait { may_block, never };

// For reading. Wait::never: neither the open nor a later read waits, as they would on a FIFO
// or a device named like a file.
int open_read(const std::filesystem::path& path, ScopedFd& out, Wait wait = Wait::may_block);
// For reading, creating an empty file (mode 0666 less the umask) when there is none.
int open_read_or_create(const std::filesystem::path& path, ScopedFd& out);
// For writing; a file that is there is emptied, a new one gets the permissions (less the umask).
int open_truncate(const std::filesystem::path& path, unsigned permissions, ScopedFd& out);
// For writing over a file from its start, keeping its length until set_length cuts it: a file's
// blocks are written again rather than freed and taken anew. A new one gets the permissions (less
// the umask).
int open_rewrite(const std::filesystem::path& path, unsigned permissions, ScopedFd& out);
// For writing, as a new file; EEXIST when the name is taken.
int create_new(const std::filesystem::path& path, unsigned permissions, ScopedFd& out);
// A folder, to sync, lock or list it.
int open_folder(const std::filesystem::path& path, ScopedFd& out);

// ---- reading and writing ----

// One read of at most into.size() bytes at the offset; `got` is 0 at the end of the file.
int read_at(int fd, uint64_t offset, std::span<uint8_t> into, size_t& got);
// Reads from the start until the buffer is full or the file ends; `got` is how far it came.
int read_whole(int fd, std::span<uint8_t> into, size_t& got);
// The whole file; errc::is_a_directory for a folder.
std::optional<std::string> read_file(const std::filesystem::path& path, std::error_code& ec);

// Cuts or extends the file to `length` bytes.
int set_length(int fd, uint64_t length);
// Writes every byte, going on after interrupted and short writes.
int write_all(int fd, std::span<const uint8_t> bytes);
int write_all(int fd, std::string_view bytes);

// Puts the file's content (or a folder's names) on disk.
int sync(int fd);
// Syncs, then closes: the first error of the two.
int sync_and_close(ScopedFd& file);

int set_permissions(int fd, unsigned permissions);
int set_permissions(const std::filesystem::path& path, unsigned permissions);
// Links followed.
int set_file_times(const std::filesystem::path& path, FileTime accessed, FileTime modified);

// ---- putting files in place ----

// Writes the bytes to a new file and syncs it; EEXIST when the name is taken. The file is
// removed again when a write fails.
int write_new_file(const std::filesystem::path& path, std::string_view bytes);

// Copies src to dest, creating dest exclusively with src's permission bits: an existing dest is
// never replaced and answers errc::file_exists. dest is synced, and removed when the copy fails.
std::error_code copy_file_exclusive(const std::filesystem::path& src,
                                    const std::filesystem::path& dest);

// Renames without ever replacing what holds the target name (EEXIST). Where the file system
// cannot refuse a taken name itself, a second name is made and the first removed; where it
// cannot make one either, the name is looked up right before a plain rename.
int move_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

enum class ReplaceStep { write, commit };
struct ReplaceFailure {
  ReplaceStep step;  // commit: from the rename on
  int error;
};

// Writes the content to `temp` (created or emptied), syncs it, renames it over `file` and syncs
// the folder of `file`. `temp` stays where it is when a step fails.
std::optional<ReplaceFailure> replace_file(const std::filesystem::path& file,
                                           const std::filesystem::path& temp,
                                           std::string_view content);

int hard_link(const std::filesystem::path& existing, const std::filesystem::path& name);
// A file or link, never a folder.
int remove_file(const std::filesystem::path& path);
// An entry of an open folder.
int remove_in_folder(int folder_fd, const std::string& name);

// Makes the folder and those above it; errc::not_a_directory when a file holds the name.
std::error_code make_folders(const std::filesystem::path& folder);

// ---- listing folders ----

struct FolderEntry {
  std::string name;
  FileType type = FileType::unknown;  // as the listing tells it: unknown where it does not
};

struct FolderListing {
  FileId id;                         // the folder that was read, links followed
  std::vector<FolderEntry> entries;  // in listing order, without "." and ".."
};

int list_folder(const std::filesystem::path& folder, FolderListing& out);
int list_folder(int folder_fd, FolderListing& out);

// ---- advisory locks (held until the descriptor closes) ----

enum class LockKind { exclusive, shared };

// Waits for the lock.
int lock_file(int fd, LockKind kind);
// Takes the lock only when no other holder is in the way.
bool try_lock_file(int fd, LockKind kind);

}  // namespace snapvale::platform
