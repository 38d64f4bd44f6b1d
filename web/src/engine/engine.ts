import { listen, type Unlisten } from "../bridge/client";
import { errorText, isHoldCode, serviceCode } from "../bridge/failure";
import {
  activeWatches,
  addLink,
  createServiceEvent,
  createSession,
  DEFAULT_STABLE_MS,
  fetchFeatures,
  fetchRungs,
  ledgerMark,
  listEvents,
  listLinks,
  moveIngested,
  removeLink,
  scanFolder,
  startWatch,
  stopAllWatches,
  stopWatch,
  updateLink,
  uploadFiles,
} from "../bridge/commands";
import type {
  EventInput,
  EventSummary,
  FileReadyPayload,
  FolderLink,
  LinkPatch,
  MarkEntry,
  QualityTier,
  ScannedFile,
  UploadStatus,
} from "../bridge/types";
import { baseName } from "../lib/files";
import { formatBytes } from "../lib/format";
import { hasToken, loadSettings } from "../lib/settings";
import { prepareUpload } from "../lib/upload";
import type {
  EngineOperations,
  EngineState,
  LinkStats,
  LogKind,
  LogRow,
  QueueItem,
} from "./types";

export const FILE_READY_EVENT = "watcher://file-ready";
export const RECONCILE_MS = 15_000;
export const LOG_LIMIT = 400;
export const LEDGER_BATCH = 20;

/** Whether a failed upload's note holds the rest of its link's queue: it begins with a hold code. */
export function holdsQueue(note: string): boolean {
  return isHoldCode(serviceCode(note));
}

const ZERO_STATS: LinkStats = Object.freeze({ queued: 0, uploaded: 0, duplicate: 0, errors: 0 });

export function statsFor(stats: Record<string, LinkStats>, linkId: string): LinkStats {
  return stats[linkId] ?? ZERO_STATS;
}

export function initialState(): EngineState {
  return {
    links: [],
    events: [],
    eventsError: null,
    rungs: { allowed: [], locked: [], min_plan: null, message: null },
    features: { allowed: [], locked: [], min_plan: null, messages: {} },
    loadingEvents: false,
    live: [],
    stats: {},
    log: [],
  };
}

const keyOf = (item: QueueItem) => `${item.linkId}:${item.relPath}`;

const fromPayload = (p: FileReadyPayload): QueueItem => ({
  linkId: p.link_id,
  path: p.path,
  relPath: p.rel_path,
  size: p.size,
  mtimeMs: p.mtime_ms,
});

const fromScan = (linkId: string, f: ScannedFile): QueueItem => ({
  linkId,
  path: f.path,
  relPath: f.rel_path,
  size: f.size,
  mtimeMs: f.mtime_ms,
});

const OUTCOME_KIND: Record<UploadStatus, LogKind> = { uploaded: "ok", duplicate: "dup", error: "err" };
const OUTCOME_COUNT = { uploaded: "uploaded", duplicate: "duplicate", error: "errors" } as const;

/**
 * The page's upload engine: owns the links, events, gates, the automatic queue, the counts and the
 * activity log. Everything runs on the page's one script thread; operations interleave only where
 * they wait for a command.
 */
export class Engine implements EngineOperations {
  private state: EngineState = initialState();
  private readonly listeners = new Set<() => void>();

  private queue: QueueItem[] = [];
  private readonly keys = new Set<string>();
  private running = false;
  private readonly sessions = new Map<string, string>();
  private readonly gathered = new Map<string, MarkEntry[]>();
  // Links removed until they are linked again: nothing is gathered or saved for them, so that a
  // photo still in work when its link went does not write a ledger for a link that is gone.
  private readonly removed = new Set<string>();
  private nextLogId = 0;
  private mounts = 0;

  // ---- the store that the provider reads ----

  readonly subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  readonly getState = (): EngineState => this.state;

  private set(patch: Partial<EngineState>): void {
    this.state = { ...this.state, ...patch };
    for (const listener of [...this.listeners]) listener();
  }

  // The published links are also the runner's current links: `reloadLinks` replaces them the
  // moment `list_links` answers.
  private linkOf(id: string): FolderLink | undefined {
    return this.state.links.find((l) => l.id === id);
  }

  // ---- start and taking down ----

  /** Starts the engine's work; the returned function takes it down again. */
  mount(): () => void {
    const generation = ++this.mounts;
    let takenDown = false;
    let unlisten: Unlisten | null = null;
    const timer = setInterval(() => void this.reconcileWatches(), RECONCILE_MS);
    const alive = () => !takenDown && generation === this.mounts;

    void (async () => {
      try {
        const off = await listen<FileReadyPayload>(FILE_READY_EVENT, (p) =>
          this.enqueue([fromPayload(p)]),
        );
        if (takenDown) off();
        else unlisten = off;
        await this.reloadLinks();
      } catch {
        return;
      }
      if (!alive()) return;
      await this.refreshEvents();
      if (!alive()) return;
      await this.reconcileWatches();
      if (!alive()) return;
      await this.syncAll();
    })();

    return () => {
      takenDown = true;
      clearInterval(timer);
      unlisten?.();
      stopAllWatches().catch(() => {});
    };
  }

  // ---- log and counts ----

  pushLog(linkId: string, name: string, status: string, kind: LogKind): void {
    const row: LogRow = { id: this.nextLogId++, linkId, name, status, kind };
    this.set({ log: [row, ...this.state.log].slice(0, LOG_LIMIT) });
  }

  bumpStats(linkId: string, deltas: Partial<LinkStats>): void {
    const old = statsFor(this.state.stats, linkId);
    const next: LinkStats = {
      queued: Math.max(0, old.queued + (deltas.queued ?? 0)),
      uploaded: old.uploaded + (deltas.uploaded ?? 0),
      duplicate: old.duplicate + (deltas.duplicate ?? 0),
      errors: old.errors + (deltas.errors ?? 0),
    };
    this.set({ stats: { ...this.state.stats, [linkId]: next } });
  }

  clearLog = (): void => {
    this.set({ log: [] });
  };

  // ---- events and gates ----

  refreshEvents = async (): Promise<void> => {
    const { baseUrl, token } = loadSettings();
    if (!token) {
      this.set({ events: [], eventsError: "Sign in to load your events." });
      return;
    }
    // Signing in ends here: photos that waited for it go now.
    if (this.queue.length > 0) void this.runQueue();
    this.set({ loadingEvents: true, eventsError: null });
    try {
      this.set({ events: await listEvents(baseUrl, token) });
    } catch (e) {
      this.set({ eventsError: errorText(e), loadingEvents: false });
      return;
    }
    try {
      this.set({ rungs: await fetchRungs(baseUrl, token) });
    } catch {
      // The quality gate only informs; the one loaded before stays.
    }
    try {
      this.set({ features: await fetchFeatures(baseUrl, token) });
    } catch {
      // Likewise for the feature gate.
    }
    this.set({ loadingEvents: false });
  };

  createEvent = async (event: EventInput): Promise<EventSummary> => {
    const settings = loadSettings();
    if (!hasToken(settings)) throw new Error("Sign in from Settings first.");
    const created = await createServiceEvent(settings.baseUrl, settings.token, event);
    const events = this.state.events.some((e) => e.id === created.id)
      ? this.state.events
      : [created, ...this.state.events];
    this.set({ events, eventsError: null });
    return created;
  };

  // ---- links ----

  reloadLinks = async (): Promise<void> => {
    const links = await listLinks();
    for (const link of links) this.removed.delete(link.id);
    this.set({ links });
  };

  // The record `update_link` answered takes the place of the listed one, so that the card's
  // stored count and sync time follow each upload without listing every link again. A link
  // removed meanwhile stays removed.
  private replaceLink(updated: FolderLink): void {
    if (!updated || !this.linkOf(updated.id)) return;
    this.set({ links: this.state.links.map((l) => (l.id === updated.id ? updated : l)) });
  }

  addFolder = async (
    path: string,
    event: Pick<EventSummary, "id" | "title">,
    tier: QualityTier,
  ): Promise<void> => {
    const link = await addLink(path, event.id, event.title, tier);
    await this.reloadLinks();
    await this.reconcileWatches();
    this.pushLog(link.id, baseName(path), `linked to ${event.title}`, "info");
    await this.syncNow(link.id);
  };

  patchLink = async (id: string, patch: LinkPatch): Promise<void> => {
    await updateLink(id, patch);
    await this.reloadLinks();
    if (patch.active === false) {
      const held = this.dropQueued(id);
      const link = this.linkOf(id);
      if (link) {
        const status = held > 0 ? `paused — ${held} file(s) held` : "paused";
        this.pushLog(id, baseName(link.path), status, "info");
      }
    }
    await this.reconcileWatches();
    if (patch.active === true) await this.syncNow(id);
  };

  dropFolder = async (id: string): Promise<void> => {
    await stopWatch(id);
    await removeLink(id);
    this.dropQueued(id);
    this.sessions.delete(id);
    // The link's ledger is gone with it; entries gathered for it would only write it anew.
    this.gathered.delete(id);
    this.removed.add(id);
    await this.reloadLinks();
    this.set({ live: await activeWatches() });
  };

  // ---- scanning ----

  syncNow = async (id: string): Promise<void> => {
    const link = this.linkOf(id);
    if (!link) return;
    const name = baseName(link.path);
    if (!link.active) {
      this.pushLog(id, name, "paused — resume to sync", "info");
      return;
    }
    try {
      const files = await scanFolder(id);
      if (files.length > 0) {
        this.pushLog(id, name, `${files.length} file(s) to send`, "info");
        this.enqueue(files.map((f) => fromScan(id, f)));
      } else {
        this.pushLog(id, name, "up to date", "info");
      }
      await updateLink(id, { touchSync: true });
      await this.reloadLinks();
    } catch (e) {
      this.pushLog(id, name, errorText(e), "err");
    }
  };

  syncAll = async (): Promise<void> => {
    const active = this.state.links.filter((l) => l.active);
    for (const link of active) await this.syncNow(link.id);
  };

  // ---- watches ----

  async reconcileWatches(): Promise<void> {
    const wanted = hasToken(loadSettings())
      ? this.state.links.filter((l) => l.active).map((l) => l.id)
      : [];
    let running: string[];
    try {
      running = await activeWatches();
      for (const id of running) {
        if (!wanted.includes(id)) await stopWatch(id);
      }
    } catch {
      return;
    }
    for (const id of wanted) {
      if (running.includes(id)) continue;
      const link = this.linkOf(id);
      if (!link) continue;
      try {
        await startWatch(link.id, link.path, DEFAULT_STABLE_MS);
      } catch (e) {
        this.pushLog(link.id, baseName(link.path), errorText(e), "err");
      }
    }
    try {
      this.set({ live: await activeWatches() });
    } catch {
      // The list stays as it was; the next reconcile tries again.
    }
  }

  // ---- the queue ----

  enqueue(items: QueueItem[]): void {
    const accepted: QueueItem[] = [];
    for (const item of items) {
      const link = this.linkOf(item.linkId);
      const key = keyOf(item);
      if (!link || !link.active || this.keys.has(key)) continue;
      this.keys.add(key);
      accepted.push(item);
    }
    if (accepted.length === 0) return;
    this.queue.push(...accepted);
    const perLink = new Map<string, number>();
    for (const item of accepted) perLink.set(item.linkId, (perLink.get(item.linkId) ?? 0) + 1);
    for (const [linkId, n] of perLink) this.bumpStats(linkId, { queued: n });
    void this.runQueue();
  }

  dropQueued(linkId: string): number {
    const dropped = this.queue.filter((item) => item.linkId === linkId);
    if (dropped.length === 0) return 0;
    this.queue = this.queue.filter((item) => item.linkId !== linkId);
    for (const item of dropped) this.keys.delete(keyOf(item));
    this.bumpStats(linkId, { queued: -dropped.length });
    return dropped.length;
  }

  async flushLedger(linkId: string, force: boolean): Promise<void> {
    const entries = this.gathered.get(linkId);
    if (!entries || entries.length === 0) return;
    if (!force && entries.length < LEDGER_BATCH) return;
    this.gathered.set(linkId, []);
    try {
      await ledgerMark(linkId, entries);
    } catch {
      // Kept for the link's next save, behind what was gathered meanwhile.
      if (this.removed.has(linkId)) return;
      this.gathered.set(linkId, [...(this.gathered.get(linkId) ?? []), ...entries]);
    }
  }

  async runQueue(): Promise<void> {
    if (this.running) return;
    this.running = true;
    try {
      while (this.queue.length > 0) {
        const item = this.queue.shift()!;
        if (!(await this.work(item))) break;
      }
      for (const [linkId, entries] of [...this.gathered]) {
        if (entries.length > 0) await this.flushLedger(linkId, true);
      }
    } finally {
      this.running = false;
    }
    if (this.queue.length > 0 && hasToken(loadSettings())) void this.runQueue();
  }

  /** Works one item; false when the run must stop because nobody is signed in. */
  private async work(item: QueueItem): Promise<boolean> {
    const key = keyOf(item);
    const link = this.linkOf(item.linkId);
    if (!link || !link.active) {
      this.keys.delete(key);
      this.bumpStats(item.linkId, { queued: -1 });
      return true;
    }
    const name = baseName(item.path);
    const settings = loadSettings();
    if (!hasToken(settings)) {
      this.pushLog(link.id, name, "waiting — sign in to upload", "info");
      this.queue.unshift(item);
      return false;
    }
    const { baseUrl, token } = settings;
    this.pushLog(link.id, name, "compressing…", "work");

    let outcome: UploadStatus;
    let note: string;
    try {
      const { result, file } = await prepareUpload(item.path, item.relPath, link.quality);
      let sessionId = this.sessions.get(link.id);
      if (sessionId === undefined) {
        sessionId = await createSession(baseUrl, token, link.event_id, 0, 0);
        this.sessions.set(link.id, sessionId);
      }
      const results = await uploadFiles(baseUrl, token, link.event_id, sessionId, [file]);
      const first = results[0];
      if (first?.status === "uploaded") {
        outcome = "uploaded";
        note = `${formatBytes(result.original_bytes)} → ${formatBytes(result.compressed_bytes)}`;
      } else if (first?.status === "duplicate") {
        outcome = "duplicate";
        note = "already in the event";
      } else {
        outcome = "error";
        note = first?.error ?? "upload failed";
      }
    } catch (e) {
      outcome = "error";
      note = errorText(e).replace(/^Error:\s*/, "");
      this.sessions.delete(link.id);
    }
    const held = outcome === "error" && holdsQueue(note);

    this.pushLog(link.id, name, `${outcome} · ${note}`, OUTCOME_KIND[outcome]);
    this.bumpStats(link.id, { queued: -1, [OUTCOME_COUNT[outcome]]: 1 });

    if (!this.removed.has(link.id)) {
      const entries = this.gathered.get(link.id) ?? [];
      entries.push([item.relPath, item.size, item.mtimeMs, outcome]);
      this.gathered.set(link.id, entries);
      await this.flushLedger(link.id, false);
    }

    if (link.file_originals && outcome !== "error") {
      try {
        await moveIngested(item.path, outcome === "duplicate" ? "duplicate" : "success");
      } catch {
        // The photo stays where it is; its ledger entry is already gathered.
      }
    }
    if (outcome === "uploaded") {
      try {
        this.replaceLink(await updateLink(link.id, { addUploaded: 1, touchSync: true }));
      } catch {
        // Only the link's count misses this upload.
      }
    }
    this.keys.delete(key);

    if (held) {
      const dropped = this.dropQueued(link.id);
      if (dropped > 0) {
        this.pushLog(link.id, baseName(link.path), `${dropped} file(s) held — ${note}`, "err");
      }
      await this.flushLedger(link.id, true);
    }
    return true;
  }
}
