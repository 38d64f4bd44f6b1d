// Outcome folders: a handled photo is copied into "Snapvale-success", "Snapvale-duplicate" or
// "Snapvale-error" beside it, then removed from where it was.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "files.hpp"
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

}  // namespace

IngestOutcome parse_outcome(std::string_view word) {
  if (word == "success") return IngestOutcome::success;
  if (word == "duplicate") return IngestOutcome::duplicate;
  return IngestOutcome::error;
}

std::string_view outcome_folder_name(IngestOutcome outcome) {
  switch (outcome) {
    case IngestOutcome::success:
      return "Snapvale-success";
    case IngestOutcome::duplicate:
      return "Snapvale-duplicate";
    case IngestOutcome::error:
      break;
  }
  return "Snapvale-error";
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

  std::error_code ec;
  fs::create_directories(folder, ec);
  if (!ec && !fs::is_directory(folder, ec) && !ec) {
    ec = std::make_error_code(std::errc::not_a_directory);
  }
  if (ec) return fail("mkdir {}: {}", path_text(folder), os_error_text(ec));

  struct stat source {};
  const bool have_times = ::stat(photo.c_str(), &source) == 0;

  // The copy never replaces a file: a taken name moves on to the next free time-stamped one.
  const fs::path name = file_name_of(photo);
  uint64_t stamp = 0;
  for (uint64_t tries = 0;; ++tries) {
    ec = copy_file_exclusive(photo, target);
    if (ec != std::errc::file_exists || tries == MAX_NAME_TRIES) break;
    stamp = stamp == 0 ? now_ms() : stamp + 1;
    if (target.filename() == stamped_name(name, stamp)) ++stamp;
    target = folder / stamped_name(name, stamp);
  }
  if (ec) return fail("copy {}: {}", path, os_error_text(ec));

  // A move keeps the photo's times.
  if (have_times) {
    const timespec times[2] = {source.st_atim, source.st_mtim};
    ::utimensat(AT_FDCWD, target.c_str(), times, 0);
  }

  if (::unlink(photo.c_str()) != 0) return fail("remove {}: {}", path, errno_text(errno));
  return path_text(target);
}

}  // namespace snapvale
