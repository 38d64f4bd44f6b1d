// The upload ledger of each link, and the folder scan that compares a linked folder with it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "app.hpp"
#include "bridge/json.hpp"
#include "bridge/records.hpp"
#include "result.hpp"

namespace snapvale {

// One handled file.
struct Entry {
  uint64_t size = 0;
  uint64_t mtime_ms = 0;
  std::string status;

  bool operator==(const Entry&) const = default;
};

// Relative path (as relative_path writes it) to the file's entry. Key order carries no meaning.
using Ledger = std::unordered_map<std::string, Entry>;

// True when the link id can name a file: not empty, not "." or "..", without "/", "\", ":" or
// a zero byte.
bool is_plain_name(std::string_view link_id);

// <dir>/ledger/<id>.json, or nothing for an id that is not a plain name.
std::optional<std::filesystem::path> ledger_path(const std::filesystem::path& dir,
                                                 std::string_view link_id);

// The ledger's text: one JSON object from relative path to an entry object or a
// [size, mtime_ms, status] array; nullopt when it is anything else.
std::optional<Ledger> parse_ledger(std::string_view text);
// Compact JSON; fails on text that is not valid UTF-8.
Result<std::string> encode_ledger(const Ledger& ledger);

// Never fails: a missing, unreadable or damaged ledger is empty.
Ledger load_ledger(const std::filesystem::path& dir, std::string_view link_id);
Status save_ledger(const std::filesystem::path& dir, std::string_view link_id,
                   const Ledger& ledger);
// Deletes the link's ledger file under its lock; every failure is ignored.
void delete_ledger(const std::filesystem::path& dir, std::string_view link_id);

Result<uint64_t> ledger_mark(AppHandle& app, std::string link_id, std::vector<MarkEntry> entries);
Status ledger_reset(AppHandle& app, std::string link_id);

// ---- the folder scan ----

struct ScannedFile {
  std::string path;
  std::string rel_path;
  uint64_t size = 0;
  uint64_t mtime_ms = 0;
  bool retry = false;

  bool operator==(const ScannedFile&) const = default;
};

void to_json(bridge::OrderedJson& j, const ScannedFile& file);

// The regular photo files below the root that the ledger does not hold as done, sorted by
// rel_path bytes. A path that is not valid text is listed only while the ledger holds nothing for
// it: it names no file once turned into text, so working it can only fail.
std::vector<ScannedFile> find_unhandled(const std::filesystem::path& root, const Ledger& ledger);

Result<std::vector<ScannedFile>> scan_folder(AppHandle& app, std::string link_id);

}  // namespace snapvale
