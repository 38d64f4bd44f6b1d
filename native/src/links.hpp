// Folder links: the link record, "folders.json", the comparison form of a folder path, the link
// id, the folder rules and the link commands.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app.hpp"
#include "bridge/args.hpp"
#include "bridge/json.hpp"
#include "quality.hpp"
#include "result.hpp"

namespace snapvale {

struct FolderLink {
  std::string id;
  std::string path;
  std::string event_id;
  std::string event_title;
  std::string quality{tier_word(QualityTier::standard)};
  bool active = true;
  bool file_originals = false;
  uint64_t uploaded = 0;
  std::optional<uint64_t> last_sync_ms;
  std::optional<std::string> bookmark;

  bool operator==(const FolderLink&) const = default;
};

// Keys in declared order; `last_sync_ms` always (null when absent), `bookmark` only when present.
void to_json(bridge::OrderedJson& j, const FolderLink& link);

// One stored record, read by the bridge's record rules: an object (unknown keys skipped, a known
// key twice refused) or an array of three to ten values in key order. `value` must come from
// bridge::parse_strict so that repeated keys are marked.
bridge::Mismatch read_bridge(const bridge::Json& value, FolderLink& link);
// The same, nullopt when unreadable.
std::optional<FolderLink> read_folder_link(const bridge::Json& value);

inline constexpr std::string_view LINKS_FILE = "folders.json";
// Where an unreadable "folders.json" is kept when a change replaces it.
inline constexpr std::string_view UNREADABLE_LINKS_FILE = "folders.json.unreadable";

// The links in "folders.json" of the configuration directory; every problem gives no links.
std::vector<FolderLink> load_links(const std::filesystem::path& dir);
// Writes the whole list as the new content of "folders.json", pretty-printed.
Status save_links(const std::filesystem::path& dir, const std::vector<FolderLink>& links);
// The pretty-printed text that save_links stores.
Result<std::string> encode_links(const std::vector<FolderLink>& links);

// The text by which two folder paths are compared: "\" as "/", no trailing "/", lower-cased.
std::string normalize_path(std::string_view path);
// The first 12 hex digits of the SHA-256 of the normalised path.
std::string make_link_id(std::string_view path);
// Nothing when the folder may be linked beside the links, else the text of the rule it breaks.
std::optional<std::string> check_link_rules(const std::vector<FolderLink>& links,
                                            std::string_view path);

// ---- commands ----

Result<std::vector<FolderLink>> list_links(AppHandle& app);
Result<FolderLink> add_link(AppHandle& app, std::string path, std::string event_id,
                            std::string event_title, std::string quality);
Result<FolderLink> update_link(AppHandle& app, std::string id, std::optional<bool> active,
                               std::optional<std::string> quality,
                               std::optional<std::string> event_id,
                               std::optional<std::string> event_title,
                               std::optional<bool> file_originals,
                               std::optional<uint64_t> add_uploaded,
                               std::optional<bool> touch_sync);
Status remove_link(AppHandle& app, std::string id);

// For the other link-changing code (the access scope): runs `change` on the links of "folders.json"
// under the file's lock and saves them when it succeeds. The change's failure is answered
// without a save.
Status change_links(const std::filesystem::path& dir,
                    const std::function<Status(std::vector<FolderLink>&)>& change);

}  // namespace snapvale
