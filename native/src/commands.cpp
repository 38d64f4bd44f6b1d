// The command table: every command the page can call, with the keys of its arguments in the
// order the bridge reads them. Nothing else knows the names.
#include "bridge/dispatch.hpp"
#include "compress.hpp"
#include "favorites.hpp"
#include "ledger.hpp"
#include "links.hpp"
#include "rename.hpp"
#include "scope.hpp"
#include "uploader.hpp"
#include "watcher.hpp"

namespace snapvale::bridge {

// Pairs each command name with its handler and the JSON keys of the handler's arguments, and hands
// the whole list out as a read-only view. C++ keeps no parameter names at run time, so a key can
// be tied to a parameter only by its place in the list. For compress_tier the keys srcPath,
// destPath and tier stand in the places of src_path, dest_path and tier. A parameter added,
// removed or moved in a handler therefore needs the same change in its row here.
std::span<const Command> command_table() {
  // Built on the first call and kept until the program ends; the language makes that first call
  // safe when several threads arrive together, and later calls reuse the same rows. Being const,
  // the vector cannot grow afterwards, so its elements never move.
  static const std::vector<Command> table = {
      // links, scope, ledger, scan
      command("add_link", add_link, keys("path", "eventId", "eventTitle", "quality")),
      command("update_link", update_link,
              keys("id", "active", "quality", "eventId", "eventTitle", "fileOriginals",
                   "addUploaded", "touchSync")),
      command("remove_link", remove_link, keys("id")),
      command("list_links", list_links, keys()),
      command("scope_stale", scope_stale, keys()),
      command("scope_regrant", scope_regrant, keys("linkId", "path")),
      command("ledger_mark", ledger_mark, keys("linkId", "entries")),
      command("ledger_reset", ledger_reset, keys("linkId")),
      command("scan_folder", scan_folder, keys("linkId")),
      // watches and outcome folders
      command("start_watch", start_watch, keys("linkId", "root", "stableMs")),
      command("stop_watch", stop_watch, keys("linkId")),
      command("stop_all_watches", stop_all_watches, keys()),
      command("active_watches", active_watches, keys()),
      command("move_ingested", move_ingested, keys("path", "outcome")),
      // compression
      command("compress_tier", compress_tier, keys("srcPath", "destPath", "tier")),
      // the web service
      command("otp_request", otp_request, keys("base", "identifier")),
      command("otp_verify", otp_verify, keys("base", "identifier", "code")),
      command("list_events", list_events, keys("base", "token")),
      command("create_event", create_event,
              keys("base", "token", "title", "date", "venue", "eventType", "customType",
                   "accessMode")),
      command("fetch_features", fetch_features, keys("base", "token")),
      command("fetch_rungs", fetch_rungs, keys("base", "token")),
      command("create_session", create_session,
              keys("base", "token", "eventId", "totalFiles", "totalBytes")),
      command("upload_files", upload_files, keys("base", "token", "eventId", "sessionId", "files")),
      command("fetch_client_favorites", fetch_client_favorites, keys("base", "token", "eventId")),
      // rename and favourites
      command("plan_rename", plan_rename, keys("dir", "prefix", "start", "pad")),
      command("apply_rename", apply_rename, keys("plan")),
      command("parse_favorites_csv", parse_favorites_csv, keys("path")),
      command("favourites_dest", favourites_dest, keys("parentDir", "client")),
      command("extract_client_favourites", extract_client_favourites,
              keys("names", "parentDir", "client", "matchByStem")),
      command("extract_selected", extract_selected,
              keys("names", "sourceDir", "destDir", "matchByStem")),
  };
  // The span copies no rows, it only points into the vector. That holds because the vector is
  // static; with an ordinary local the caller would be left with a dangling view.
  return table;
}

}  // namespace snapvale::bridge
