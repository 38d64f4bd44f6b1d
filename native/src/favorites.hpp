// Client favourites: the CSV list and the copies into "Client Favourites".
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/json.hpp"
#include "result.hpp"

namespace snapvale {

// ---- the CSV list ----

// The file names in a CSV text: per line the first cell that names a photo, else (but on the
// first line, which may be a header) the first non-empty cell.
std::vector<std::string> parse_csv_names(std::string_view text);

Result<std::vector<std::string>> parse_favorites_csv(std::string path);

// ---- the copies ----

struct CopiedFile {
  std::string name;  // the source file's own name, also when the copy got a numbered name
  std::string src;
  std::string dest;
  uint64_t bytes = 0;
};

struct ExtractResult {
  std::vector<CopiedFile> copied;
  std::vector<std::string> missing;
  uint64_t total_copied_bytes = 0;
  std::string dest_dir;
};

void to_json(bridge::OrderedJson& j, const CopiedFile& file);
void to_json(bridge::OrderedJson& j, const ExtractResult& result);

// The text with path separators, characters that folder names cannot hold and control
// characters each replaced by "-".
std::string sanitize_folder_name(std::string_view text);

// "Client Favourites" inside the parent folder, or the client's own folder inside that.
std::filesystem::path favourites_dir(const std::filesystem::path& parent_dir,
                                     const std::optional<std::string>& client);

// Appends every file below the folder, depth first in listing order, leaving out the folders
// that hold copies and selections. Each folder is entered once, so links cannot make it loop.
void collect_files(const std::filesystem::path& folder, std::vector<std::filesystem::path>& out);

Result<ExtractResult> extract_files(const std::vector<std::string>& names,
                                    const std::string& source, const std::string& dest,
                                    bool match_by_stem);

Result<std::string> favourites_dest(std::string parent_dir, std::optional<std::string> client);
Result<ExtractResult> extract_client_favourites(std::vector<std::string> names,
                                                std::string parent_dir,
                                                std::optional<std::string> client,
                                                bool match_by_stem);
Result<ExtractResult> extract_selected(std::vector<std::string> names, std::string source_dir,
                                       std::string dest_dir, bool match_by_stem);

}  // namespace snapvale
