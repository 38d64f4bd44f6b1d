// Stored JSON files in the configuration directory ("folders.json", the ledgers): one lock per
// file around every read-change-write, and a whole-file write through a "json.tmp" sibling that
// is synced before it replaces the file, so a crash leaves the old or the new content.
#pragma once

#include <filesystem>
#include <mutex>
#include <string_view>

#include "result.hpp"

namespace snapvale {

// The process-wide lock of one stored file. Commands that read, change and write the file hold
// it for the whole sequence so that concurrent changes never lose each other.
std::unique_lock<std::mutex> lock_stored_file(const std::filesystem::path& file);

// The sibling that holds new content while it is written: "x.json" -> "x.json.tmp".
std::filesystem::path temp_sibling(const std::filesystem::path& file);

// Writes the content to the temporary sibling, syncs it, renames it over the file and syncs the
// folder. Failures: "write {tmp}: {cause}" before the rename, "commit {what}: {cause}" from the
// rename on; the temporary file is left in place when the rename fails.
Status write_stored_file(const std::filesystem::path& file, std::string_view content,
                         std::string_view what);

}  // namespace snapvale
