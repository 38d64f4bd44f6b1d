import { invoke } from "./client";
import type {
  ClientFavorites,
  CompressResult,
  EventInput,
  EventSummary,
  ExtractResult,
  FeatureGate,
  FolderLink,
  LinkPatch,
  MarkEntry,
  QualityTier,
  RungGate,
  ScannedFile,
  SignInResult,
  UpFile,
  UploadResult,
} from "./types";

// One wrapper per command the page calls; each hands on the command's answer or its failure.

/** How long a new photo's size must hold still before its watch announces it, in milliseconds. */
export const DEFAULT_STABLE_MS = 2000;

const orNull = (value: string | null | undefined): string | null => (value ? value : null);

export const otpRequest = (base: string, identifier: string) =>
  invoke<null>("otp_request", { base, identifier });

export const otpVerify = (base: string, identifier: string, code: string) =>
  invoke<SignInResult>("otp_verify", { base, identifier, code });

export const listEvents = (base: string, token: string) =>
  invoke<EventSummary[]>("list_events", { base, token });

export const fetchRungs = (base: string, token: string) =>
  invoke<RungGate>("fetch_rungs", { base, token });

export const fetchFeatures = (base: string, token: string) =>
  invoke<FeatureGate>("fetch_features", { base, token });

export const createServiceEvent = (base: string, token: string, event: EventInput) =>
  invoke<EventSummary>("create_event", {
    base,
    token,
    title: event.title,
    date: orNull(event.date),
    venue: orNull(event.venue),
    eventType: orNull(event.type),
    customType: orNull(event.customType),
    accessMode: orNull(event.accessMode),
  });

export const listLinks = () => invoke<FolderLink[]>("list_links");

export const addLink = (path: string, eventId: string, eventTitle: string, quality: QualityTier) =>
  invoke<FolderLink>("add_link", { path, eventId, eventTitle, quality });

export const removeLink = (id: string) => invoke<null>("remove_link", { id });

export const scopeStale = () => invoke<string[]>("scope_stale");

export const scopeRegrant = (linkId: string, path: string) =>
  invoke<null>("scope_regrant", { linkId, path });

export const updateLink = (id: string, patch: LinkPatch) =>
  invoke<FolderLink>("update_link", { id, ...patch });

export const scanFolder = (linkId: string) => invoke<ScannedFile[]>("scan_folder", { linkId });

export const ledgerMark = (linkId: string, entries: MarkEntry[]) =>
  invoke<number>("ledger_mark", { linkId, entries });

export const startWatch = (linkId: string, root: string, stableMs: number = DEFAULT_STABLE_MS) =>
  invoke<null>("start_watch", { linkId, root, stableMs });

export const stopWatch = (linkId: string) => invoke<null>("stop_watch", { linkId });

export const stopAllWatches = () => invoke<null>("stop_all_watches");

export const activeWatches = () => invoke<string[]>("active_watches");

export const fetchClientFavorites = (base: string, token: string, eventId: string) =>
  invoke<ClientFavorites>("fetch_client_favorites", { base, token, eventId });

export const favouritesDest = (parentDir: string, client?: string | null) =>
  invoke<string>("favourites_dest", { parentDir, client: client ?? null });

export const extractClientFavourites = (
  names: string[],
  parentDir: string,
  client: string | null | undefined,
  matchByStem: boolean,
) =>
  invoke<ExtractResult>("extract_client_favourites", {
    names,
    parentDir,
    client: client ?? null,
    matchByStem,
  });

export const parseFavoritesCsv = (path: string) =>
  invoke<string[]>("parse_favorites_csv", { path });

export const compressTier = (srcPath: string, tier: QualityTier) =>
  invoke<CompressResult>("compress_tier", { srcPath, destPath: null, tier });

export const createSession = (
  base: string,
  token: string,
  eventId: string,
  totalFiles: number,
  totalBytes: number,
) => invoke<string>("create_session", { base, token, eventId, totalFiles, totalBytes });

export const uploadFiles = (
  base: string,
  token: string,
  eventId: string,
  sessionId: string,
  files: UpFile[],
) => invoke<UploadResult[]>("upload_files", { base, token, eventId, sessionId, files });

export const moveIngested = (path: string, outcome: string) =>
  invoke<string>("move_ingested", { path, outcome });
