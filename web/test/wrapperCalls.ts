import * as cmd from "../src/bridge/commands";
import type { UpFile } from "../src/bridge/types";

export const upFile: UpFile = {
  client_file_id: "day1/a.jpg",
  path: "/p/day1/Snapvale-compressed/a.jpg",
  filename: "a.jpg",
  content_type: "image/jpeg",
  sha256: "00",
  size: 10,
  folder_path: "day1",
  upload_quality: "standard",
};

/**
 * One call of every wrapper the page has, with the command and the arguments it must send, keys
 * in the order of the native command table.
 */
export const wrapperCalls: [string, () => Promise<unknown>, string, Record<string, unknown>][] = [
  ["otpRequest", () => cmd.otpRequest("B", "+919876543210"), "otp_request", { base: "B", identifier: "+919876543210" }],
  ["otpVerify", () => cmd.otpVerify("B", "a@b.c", "1234"), "otp_verify", { base: "B", identifier: "a@b.c", code: "1234" }],
  ["listEvents", () => cmd.listEvents("B", "T"), "list_events", { base: "B", token: "T" }],
  ["fetchRungs", () => cmd.fetchRungs("B", "T"), "fetch_rungs", { base: "B", token: "T" }],
  ["fetchFeatures", () => cmd.fetchFeatures("B", "T"), "fetch_features", { base: "B", token: "T" }],
  [
    "createServiceEvent with every field",
    () => cmd.createServiceEvent("B", "T", { title: " Wed ", date: "2024-06-01", venue: "Hall", type: "Other", customType: "Gala", accessMode: "public" }),
    "create_event",
    { base: "B", token: "T", title: " Wed ", date: "2024-06-01", venue: "Hall", eventType: "Other", customType: "Gala", accessMode: "public" },
  ],
  [
    "createServiceEvent with empty and missing fields",
    () => cmd.createServiceEvent("B", "T", { title: "", date: "", type: "Wedding", customType: null }),
    "create_event",
    { base: "B", token: "T", title: "", date: null, venue: null, eventType: "Wedding", customType: null, accessMode: null },
  ],
  ["listLinks", () => cmd.listLinks(), "list_links", {}],
  ["addLink", () => cmd.addLink("/p", "e1", "Wedding", "maximum"), "add_link", { path: "/p", eventId: "e1", eventTitle: "Wedding", quality: "maximum" }],
  ["removeLink", () => cmd.removeLink("L"), "remove_link", { id: "L" }],
  ["scopeStale", () => cmd.scopeStale(), "scope_stale", {}],
  ["scopeRegrant", () => cmd.scopeRegrant("L", "/p"), "scope_regrant", { linkId: "L", path: "/p" }],
  ["updateLink", () => cmd.updateLink("L", { active: false, fileOriginals: true }), "update_link", { id: "L", active: false, fileOriginals: true }],
  ["scanFolder", () => cmd.scanFolder("L"), "scan_folder", { linkId: "L" }],
  ["ledgerMark", () => cmd.ledgerMark("L", [["a.jpg", 1, 2, "uploaded"]]), "ledger_mark", { linkId: "L", entries: [["a.jpg", 1, 2, "uploaded"]] }],
  ["startWatch without a stable time", () => cmd.startWatch("L", "/p"), "start_watch", { linkId: "L", root: "/p", stableMs: 2000 }],
  ["startWatch with one", () => cmd.startWatch("L", "/p", 700), "start_watch", { linkId: "L", root: "/p", stableMs: 700 }],
  ["stopWatch", () => cmd.stopWatch("L"), "stop_watch", { linkId: "L" }],
  ["stopAllWatches", () => cmd.stopAllWatches(), "stop_all_watches", {}],
  ["activeWatches", () => cmd.activeWatches(), "active_watches", {}],
  ["fetchClientFavorites", () => cmd.fetchClientFavorites("B", "T", "e1"), "fetch_client_favorites", { base: "B", token: "T", eventId: "e1" }],
  ["favouritesDest", () => cmd.favouritesDest("/shoot", "Asha"), "favourites_dest", { parentDir: "/shoot", client: "Asha" }],
  ["favouritesDest without a client", () => cmd.favouritesDest("/shoot"), "favourites_dest", { parentDir: "/shoot", client: null }],
  [
    "extractClientFavourites",
    () => cmd.extractClientFavourites(["a.jpg"], "/shoot", null, true),
    "extract_client_favourites",
    { names: ["a.jpg"], parentDir: "/shoot", client: null, matchByStem: true },
  ],
  ["parseFavoritesCsv", () => cmd.parseFavoritesCsv("/f.csv"), "parse_favorites_csv", { path: "/f.csv" }],
  ["compressTier", () => cmd.compressTier("/p/a.png", "original"), "compress_tier", { srcPath: "/p/a.png", destPath: null, tier: "original" }],
  ["createSession", () => cmd.createSession("B", "T", "e1", 3, 900), "create_session", { base: "B", token: "T", eventId: "e1", totalFiles: 3, totalBytes: 900 }],
  ["uploadFiles", () => cmd.uploadFiles("B", "T", "e1", "s1", [upFile]), "upload_files", { base: "B", token: "T", eventId: "e1", sessionId: "s1", files: [upFile] }],
  ["moveIngested", () => cmd.moveIngested("/p/a.jpg", "success"), "move_ingested", { path: "/p/a.jpg", outcome: "success" }],
  ];
