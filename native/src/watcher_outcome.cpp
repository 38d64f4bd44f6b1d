// Outcome folders: a handled photo is copied into "Snapvale-success", "Snapvale-duplicate" or
// "Snapvale-error" beside it, under a temporary name until the copy is complete and synced, then
// removed from where it was.
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <string>
#include <system_error>

#include "files.hpp"
#include "platform/fs.hpp"
#include "text.hpp"
#include "watcher.hpp"

namespace snapvale {

namespace {

namespace fs = std::filesystem;

// How many taken time-stamped names a move walks past before it gives up.
constexpr uint64_t MAX_NAME_TRIES = 10000;

fs::path file_name_of(const fs::path& photo) {
  fs::path name = photo.filename();
  // Kept as it is, also when it is not valid text: the photo keeps its name.
  return name.empty() ? fs::path("file") : name;
}

// "{stem}-{ms}{.ext}"
fs::path stamped_name(const fs::path& name, uint64_t ms) {
  std::string stem = stem_of(name);
  if (stem.empty()) stem = "file";
  auto ext = extension_of(name);
  std::string dotted = ext ? "." + *ext : std::string();
  return fs::path(stem + "-" + std::to_string(ms) + dotted);
}

bool taken(const fs::path& path) { return stat_path(path).has_value(); }

// A copy is written under a hidden name that has no photo's extension and nothing of the photo's
// name, so that no watch, scan or rename takes it up and a copy cut short by a kill never stands
// under a photo's name.
constexpr std::string_view PARTIAL_PREFIX = ".snapvale-";
constexpr std::string_view PARTIAL_SUFFIX = ".partial";

fs::path partial_name() {
  static std::atomic<uint64_t> next{0};
  return fmt::format("{}{}-{}{}", PARTIAL_PREFIX, platform::process_id(), next++, PARTIAL_SUFFIX);
}

// Held while a copy into an outcome folder is under way, shared by every move into it in this and
// other processes. A move that finds the folder in nobody else's use first removes the partial
// copies that killed moves left there.
class FolderUse {
 public:
  explicit FolderUse(const fs::path& folder) {
    if (platform::open_folder(folder, fd_) != 0) return;
    if (platform::try_lock_file(fd_.get(), platform::LockKind::exclusive)) clear_partials();
    platform::lock_file(fd_.get(), platform::LockKind::shared);
  }

  // Makes the names given in the folder survive a power cut.
  void sync() const {
    if (fd_.valid()) platform::sync(fd_.get());
  }

 private:
  void clear_partials() const {
    platform::FolderListing listing;
    if (platform::list_folder(fd_.get(), listing) != 0) return;
    for (const auto& entry : listing.entries) {
      std::string_view name = entry.name;
      if (name.starts_with(PARTIAL_PREFIX) && name.ends_with(PARTIAL_SUFFIX)) {
        platform::remove_in_folder(fd_.get(), entry.name);
      }
    }
  }

  platform::ScopedFd fd_;
};

}  // namespace

IngestOutcome parse_outcome(std::string_view word) {
  if (word == "success") return IngestOutcome::success;
  if (word == "duplicate") return IngestOutcome::duplicate;
  return IngestOutcome::error;
}

std::string_view outcome_folder_name(IngestOutcome outcome) {
  switch (outcome) {
    case IngestOutcome::success:
      return SUCCESS_FOLDER;
    case IngestOutcome::duplicate:
      return DUPLICATE_FOLDER;
    case IngestOutcome::error:
      break;
  }
  return ERROR_FOLDER;
}

fs::path outcome_target(const fs::path& photo, std::string_view outcome) {
  fs::path parent = photo.parent_path();
  if (parent.empty()) parent = ".";
  fs::path folder = parent / std::string(outcome_folder_name(parse_outcome(outcome)));
  fs::path name = file_name_of(photo);
  fs::path plain = folder / name;
  if (!taken(plain)) return plain;
  return folder / stamped_name(name, now_ms());
}

Result<std::string> move_ingested(std::string path, std::string outcome) {
  const fs::path photo(path);
  fs::path target = outcome_target(photo, outcome);
  const fs::path folder = target.parent_path();

  std::error_code ec = platform::make_folders(folder);
  if (ec) return fail("mkdir {}: {}", path_text(folder), os_error_text(ec));

  const auto source = platform::file_info(photo);

  FolderUse use(folder);
  fs::path partial;
  for (uint64_t tries = 0;; ++tries) {
    // A name of this process that a dead process with the same id left is skipped.
    partial = folder / partial_name();
    ec = copy_file_exclusive(photo, partial);
    if (ec != std::errc::file_exists || tries == MAX_NAME_TRIES) break;
  }
  if (ec) return fail("copy {}: {}", path, os_error_text(ec));

  // A move keeps the photo's times.
  if (source) platform::set_file_times(partial, source->accessed, source->modified);

  // Nothing is ever replaced: a taken name moves on to the next free time-stamped one.
  const fs::path name = file_name_of(photo);
  uint64_t stamp = 0;
  int err = 0;
  for (uint64_t tries = 0;; ++tries) {
    err = platform::move_no_replace(partial, target);
    if (err != EEXIST || tries == MAX_NAME_TRIES) break;
    stamp = stamp == 0 ? now_ms() : stamp + 1;
    if (target.filename() == stamped_name(name, stamp)) ++stamp;
    target = folder / stamped_name(name, stamp);
  }
  if (err != 0) {
    platform::remove_file(partial);
    return fail("copy {}: {}", path, errno_text(err));
  }
  use.sync();

  if (int removed = platform::remove_file(photo)) {
    return fail("remove {}: {}", path, errno_text(removed));
  }
  return path_text(target);
}

}  // namespace snapvale
