/*
 * Keeps the list of watched folders in one JSON file and carries out the commands that list, add,
 * change and remove them. The three commands that write go through change_links, which holds the
 * file's lock while it loads the list, runs the caller's change on it and saves the result. A file
 * that cannot be read loads as an empty list, and change_links sets its content aside before new
 * links replace it. Folders are compared by their normalized text, which also gives the link its
 * id, while the path is stored as given.
 */
#include "links.hpp"

#include <algorithm>
#include <cerrno>
#include <limits>
#include <system_error>

#include "files.hpp"
#include "ledger.hpp"
#include "lib.hpp"
#include "platform/fs.hpp"
#include "store.hpp"
#include "text.hpp"

namespace snapvale {

using bridge::Json;
using bridge::OrderedJson;

namespace {

std::filesystem::path links_path(const std::filesystem::path& dir) {
  return dir / std::string(LINKS_FILE);
}

// Tells an empty list from one that could not be read: both come without links, but change_links
// must keep the old content of the second.
struct LoadedLinks {
  std::vector<FolderLink> links;
  bool unreadable = false;  // a file is there but gave no links
};

LoadedLinks load_links_detailed(const std::filesystem::path& dir) {
  LoadedLinks out;
  std::filesystem::path file = links_path(dir);
  std::error_code ec;
  auto text = read_file(file, ec);
  if (!text) {
    // Asks about the name itself, not what it points to, so a link to a missing file counts as
    // there. symlink_status fills ec before the last test reads it.
    out.unreadable =
        std::filesystem::symlink_status(file, ec).type() != std::filesystem::file_type::not_found &&
        !ec;
    return out;
  }
  auto parsed = bridge::parse_strict(*text);
  if (parsed && parsed->is_array()) {
    std::vector<FolderLink> links;
    links.reserve(parsed->size());
    // One bad item gives up the whole list. A shorter list would look complete, and the next save
    // would write it without the lost link.
    bool all_read = true;
    for (const Json& item : *parsed) {
      auto link = read_folder_link(item);
      if (!link) {
        all_read = false;
        break;
      }
      links.push_back(std::move(*link));
    }
    if (all_read) {
      out.links = std::move(links);
      return out;
    }
  }
  out.unreadable = true;
  return out;
}

// "folders.json.unreadable", then "folders.json.unreadable.2", ".3", ...
std::filesystem::path set_aside_name(const std::filesystem::path& dir, int n) {
  if (n == 1) return dir / std::string(UNREADABLE_LINKS_FILE);
  return dir / fmt::format("{}.{}", UNREADABLE_LINKS_FILE, n);
}

constexpr int MAX_SET_ASIDE = 10000;

// A change replaces an unreadable "folders.json" with links that hold nothing of it; keep what it
// held beside it, under a name of its own, so that it can still be recovered by hand. The file
// itself stays in place until the new content replaces it, so a save that fails after this leaves
// it where it was; a file whose content was kept before is not kept twice.
Status set_aside_unreadable(const std::filesystem::path& dir) {
  const std::filesystem::path file = links_path(dir);
  std::error_code ec;
  std::optional<std::string> bytes = read_file(file, ec);
  const auto original = platform::file_info(file);
  for (int n = 1; n <= MAX_SET_ASIDE; ++n) {
    const std::filesystem::path aside = set_aside_name(dir, n);
    if (auto taken = platform::file_info(aside, platform::Follow::no)) {
      // The same id means this name is already a second hard link to the file, as left behind by
      // an earlier change whose save failed.
      if (original && taken->id == original->id) return {};
      std::error_code read_ec;
      if (bytes && taken->type == platform::FileType::regular &&
          read_file(aside, read_ec) == bytes) {
        return {};
      }
      continue;
    }
    int err = 0;
    if (bytes) {
      err = platform::write_new_file(aside, *bytes);
    } else if (int linked = platform::hard_link(file, aside)) {
      // No bytes to copy and no second name for it (a folder, or a file system without links):
      // move it aside whole, never over anything.
      err = linked == EEXIST ? EEXIST : platform::move_no_replace(file, aside);
    }
    // The name was taken after file_info looked, so the next number is tried.
    if (err == EEXIST) continue;
    if (err != 0) return fail("write {}: {}", path_text(aside), errno_text(err));
    return {};
  }
  return fail("write {}: {}", path_text(set_aside_name(dir, MAX_SET_ASIDE)), errno_text(EEXIST));
}

}  // namespace

void to_json(OrderedJson& j, const FolderLink& link) {
  j = OrderedJson::object();
  j["id"] = link.id;
  j["path"] = link.path;
  j["event_id"] = link.event_id;
  j["event_title"] = link.event_title;
  j["quality"] = link.quality;
  j["active"] = link.active;
  j["file_originals"] = link.file_originals;
  j["uploaded"] = link.uploaded;
  j["last_sync_ms"] = link.last_sync_ms ? OrderedJson(*link.last_sync_ms) : OrderedJson(nullptr);
  if (link.bookmark) j["bookmark"] = *link.bookmark;
}

bridge::Mismatch read_bridge(const Json& v, FolderLink& link) {
  using bridge::field;
  using bridge::field_or_default;
  // Ties each key to the member it fills. A new member needs a line here and in to_json, or it is
  // lost at the next save.
  bridge::Field fields[] = {field("id", link.id),
                            field("path", link.path),
                            field("event_id", link.event_id),
                            field_or_default("event_title", link.event_title),
                            field_or_default("quality", link.quality),
                            field_or_default("active", link.active),
                            field_or_default("file_originals", link.file_originals),
                            field_or_default("uploaded", link.uploaded),
                            field("last_sync_ms", link.last_sync_ms),
                            field("bookmark", link.bookmark)};
  return bridge::read_record(v, bridge::RecordShape{"struct FolderLink", true, 3, 10}, fields);
}

std::optional<FolderLink> read_folder_link(const Json& v) {
  FolderLink link;
  if (read_bridge(v, link)) return std::nullopt;
  return link;
}

std::vector<FolderLink> load_links(const std::filesystem::path& dir) {
  return load_links_detailed(dir).links;
}

Result<std::string> encode_links(const std::vector<FolderLink>& links) {
  try {
    OrderedJson list = links;
    // The strict handler throws on text that is not valid UTF-8, and the catch turns that into a
    // failure, so no altered text is saved.
    return list.dump(2, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const std::exception& e) {
    return fail("encode links: {}", e.what());
  }
}

namespace {

Status save_links_locked(const StoredFileLock& held, const std::filesystem::path& dir,
                         const std::vector<FolderLink>& links) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return fail("mkdir {}: {}", path_text(dir), os_error_text(ec));
  auto text = encode_links(links);
  if (!text) return text.failure();
  return write_stored_file(held, links_path(dir), *text, "links");
}

}  // namespace

Status save_links(const std::filesystem::path& dir, const std::vector<FolderLink>& links) {
  auto lock = lock_stored_file(links_path(dir));
  return save_links_locked(lock, dir, links);
}

Status change_links(const std::filesystem::path& dir,
                    const std::function<Status(std::vector<FolderLink>&)>& change) {
  auto lock = lock_stored_file(links_path(dir));
  LoadedLinks loaded = load_links_detailed(dir);
  // A change that refuses ends here, before the links file is touched or a copy is set aside.
  if (auto status = change(loaded.links); !status) return status;
  if (loaded.unreadable) {
    // Without a kept copy nothing is saved, as the save would destroy the old content.
    if (auto kept = set_aside_unreadable(dir); !kept) return kept;
  }
  return save_links_locked(lock, dir, loaded.links);
}

// Works on the text alone: "C:\Photos\" becomes "c:/photos", and a path of nothing but slashes, or
// an empty one, becomes "/". Letter case is ignored on each platform, and links or ".." are not
// resolved.
std::string normalize_path(std::string_view path) {
  std::string text(path);
  std::replace(text.begin(), text.end(), '\\', '/');
  while (!text.empty() && text.back() == '/') text.pop_back();
  if (text.empty()) return "/";
  return unicode_lower(text);
}

std::string make_link_id(std::string_view path) {
  // Two spellings of a folder, such as "D:\Pics" and "d:/pics/", give one id. Twelve hex digits
  // also pass is_plain_name, so the id can name a ledger file.
  return sha256_hex(normalize_path(path)).substr(0, 12);
}

std::optional<std::string> check_link_rules(const std::vector<FolderLink>& links,
                                            std::string_view path) {
  const std::string b = normalize_path(path);
  for (const FolderLink& link : links) {
    const std::string a = normalize_path(link.path);
    if (a == b) {
      const std::string& name = link.event_title.empty() ? link.event_id : link.event_title;
      return fmt::format(
          "This folder is already watched \u2014 it uploads to \"{}\". One folder feeds one event.",
          name);
    }
    const std::string& shorter = a.size() < b.size() ? a : b;
    const std::string& longer = a.size() < b.size() ? b : a;
    // The closing slash keeps siblings apart: "/a/pics/" begins "/a/pics/2024" but not "/a/pics2".
    // The root already ends in one, and so overlaps each path that starts with a slash.
    std::string prefix = shorter.ends_with('/') ? shorter : shorter + '/';
    if (longer.starts_with(prefix)) {
      return fmt::format(
          "This folder overlaps \"{}\", which is already watched. Nested folders would upload "
          "every photo twice.",
          link.path);
    }
  }
  return std::nullopt;
}

// ---- commands ----

Result<std::vector<FolderLink>> list_links(AppHandle& app) {
  auto dir = config_dir(app);
  if (!dir) return dir.failure();
  return load_links(*dir);
}

Result<FolderLink> add_link(AppHandle& app, std::string path, std::string event_id,
                            std::string event_title, std::string quality) {
  auto st = stat_path(path);
  if (!st || !st->directory) return fail("folder not found: {}", shown_path(path));
  if (trim_white_space(event_id).empty()) return fail("pick an event for this folder");
  auto dir = config_dir(app);
  if (!dir) return dir.failure();

  FolderLink link;
  // The id must be made before path is moved away in the next line.
  link.id = make_link_id(path);
  link.path = std::move(path);
  link.event_id = std::move(event_id);
  link.event_title = std::move(event_title);
  link.quality = tier_word(parse_tier(quality));
  auto saved = change_links(*dir, [&](std::vector<FolderLink>& links) -> Status {
    // The rules are checked inside the change, under the lock; checked earlier, two adds at once
    // could both pass and watch one folder twice.
    if (auto refusal = check_link_rules(links, link.path)) return fail(std::move(*refusal));
    links.push_back(link);
    return {};
  });
  if (!saved) return saved.failure();
  return link;
}

Result<FolderLink> update_link(AppHandle& app, std::string id, std::optional<bool> active,
                               std::optional<std::string> quality,
                               std::optional<std::string> event_id,
                               std::optional<std::string> event_title,
                               std::optional<bool> file_originals,
                               std::optional<uint64_t> add_uploaded,
                               std::optional<bool> touch_sync) {
  auto dir = config_dir(app);
  if (!dir) return dir.failure();
  FolderLink changed;
  auto saved = change_links(*dir, [&](std::vector<FolderLink>& links) -> Status {
    auto it =
        std::find_if(links.begin(), links.end(), [&](const FolderLink& l) { return l.id == id; });
    if (it == links.end()) return fail("no watched folder {}", shown_value(id));
    // An argument left out keeps its member. Neither path nor id can be changed here, so the id
    // stays true to the path and the ledger stays with the link.
    if (active) it->active = *active;
    if (quality) it->quality = tier_word(parse_tier(*quality));
    if (event_id) it->event_id = *event_id;
    if (event_title) it->event_title = *event_title;
    if (file_originals) it->file_originals = *file_originals;
    if (add_uploaded) {
      // A count that would pass the largest value stays there rather than wrapping to nearly 0.
      uint64_t room = std::numeric_limits<uint64_t>::max() - it->uploaded;
      // With 2 left before the limit, adding 5 adds 2.
      it->uploaded += std::min(*add_uploaded, room);
    }
    if (touch_sync.value_or(false)) it->last_sync_ms = now_ms();
    // Copied while the list still exists: change_links drops it on return. The caller gets this
    // copy once the save has succeeded.
    changed = *it;
    return {};
  });
  if (!saved) return saved.failure();
  return changed;
}

Status remove_link(AppHandle& app, std::string id) {
  auto dir = config_dir(app);
  if (!dir) return dir.failure();
  auto saved = change_links(*dir, [&](std::vector<FolderLink>& links) -> Status {
    // An id that matches nothing is no error, so removing twice succeeds.
    std::erase_if(links, [&](const FolderLink& l) { return l.id == id; });
    return {};
  });
  if (!saved) return saved;
  // The order matters: had the ledger gone first and the save failed, a folder still watched would
  // have its photos offered again.
  delete_ledger(*dir, id);
  return {};
}

}  // namespace snapvale
