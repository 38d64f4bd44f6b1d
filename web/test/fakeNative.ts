import type {
  CompressResult,
  EventSummary,
  FileReadyPayload,
  FolderLink,
  MarkEntry,
  QualityTier,
  ScannedFile,
  UpFile,
} from "../src/bridge/types";
import { FakeBridge } from "./fakeBridge";

export function link(id: string, fields: Partial<FolderLink> = {}): FolderLink {
  return {
    id,
    path: `/photos/${id}`,
    event_id: `ev-${id}`,
    event_title: `Event ${id}`,
    quality: "standard",
    active: true,
    file_originals: false,
    uploaded: 0,
    last_sync_ms: null,
    ...fields,
  };
}

export function photo(linkId: string, relPath: string, size = 1000, mtimeMs = 5): ScannedFile {
  return { path: `/photos/${linkId}/${relPath}`, rel_path: relPath, size, mtime_ms: mtimeMs, retry: false };
}

export function ready(linkId: string, relPath: string, size = 1000, mtimeMs = 5): FileReadyPayload {
  return { link_id: linkId, path: `/photos/${linkId}/${relPath}`, rel_path: relPath, size, mtime_ms: mtimeMs };
}

/**
 * The native side as the engine sees it: links, watches, scans, compression, sessions, uploads and
 * ledgers, all in memory, answering through a FakeBridge.
 */
export class FakeNative {
  links: FolderLink[];
  readonly watches = new Set<string>();
  readonly scans = new Map<string, ScannedFile[]>();
  readonly ledgers = new Map<string, MarkEntry[][]>();
  events: EventSummary[] = [];
  sessionCount = 0;
  token: string | null = null;

  constructor(
    readonly bridge: FakeBridge,
    links: FolderLink[] = [],
  ) {
    this.links = links.map((l) => ({ ...l }));
    bridge
      .on("shell:listen", () => null)
      .on("shell:unlisten", () => null)
      .on("shell:token_get", () => this.token)
      .on("shell:token_set", (a) => {
        this.token = a.token as string;
        return null;
      })
      .on("shell:token_clear", () => {
        this.token = null;
        return null;
      })
      .on("list_links", () => this.links.map((l) => ({ ...l })))
      .on("add_link", (a) => {
        // The id follows the folder, as the real one does: linking a folder again gives the same id.
        const added = link(String(a.path).split("/").pop()!, {
          path: a.path as string,
          event_id: a.eventId as string,
          event_title: a.eventTitle as string,
          quality: a.quality as QualityTier,
        });
        this.links.push(added);
        return { ...added };
      })
      .on("update_link", (a) => {
        const l = this.links.find((x) => x.id === a.id);
        if (!l) throw new Error(`no watched folder ${String(a.id)}`);
        if (a.active != null) l.active = a.active as boolean;
        if (a.fileOriginals != null) l.file_originals = a.fileOriginals as boolean;
        if (a.addUploaded != null) l.uploaded += a.addUploaded as number;
        if (a.touchSync) l.last_sync_ms = 1_700_000_000_000;
        return { ...l };
      })
      .on("remove_link", (a) => {
        this.links = this.links.filter((l) => l.id !== a.id);
        return null;
      })
      .on("scan_folder", (a) => this.scans.get(a.linkId as string) ?? [])
      .on("active_watches", () => [...this.watches])
      .on("start_watch", (a) => {
        this.watches.add(a.linkId as string);
        return null;
      })
      .on("stop_watch", (a) => {
        this.watches.delete(a.linkId as string);
        return null;
      })
      .on("stop_all_watches", () => {
        this.watches.clear();
        return null;
      })
      .on("compress_tier", (a): CompressResult => {
        const src = a.srcPath as string;
        const name = src.slice(src.lastIndexOf("/") + 1);
        return {
          src_path: src,
          dest_path: `${src.slice(0, src.lastIndexOf("/"))}/Snapvale-compressed/${name}`,
          file_name: name,
          original_bytes: 2_000_000,
          compressed_bytes: 500_000,
          width: 3000,
          height: 2000,
          sha256: "ab".repeat(32),
        };
      })
      .on("create_session", () => `session-${++this.sessionCount}`)
      .on("upload_files", (a) =>
        (a.files as UpFile[]).map((f) => ({
          client_file_id: f.client_file_id,
          status: "uploaded",
          media_id: `m-${f.client_file_id}`,
          error: null,
        })),
      )
      .on("ledger_mark", (a) => {
        const entries = a.entries as MarkEntry[];
        const list = this.ledgers.get(a.linkId as string) ?? [];
        list.push(entries);
        this.ledgers.set(a.linkId as string, list);
        return entries.length;
      })
      .on("move_ingested", (a) => `${String(a.path)}.moved`)
      .on("list_events", () => this.events)
      .on("fetch_rungs", () => ({ allowed: ["standard"], locked: ["maximum"], min_plan: "pro", message: null }))
      .on("fetch_features", () => ({ allowed: [], locked: ["watched_folder_sync"], min_plan: "pro", messages: {} }));
  }

  /**
   * Answers the uploads in turn: a record gives the result's fields, a list the whole answer, a
   * text a failed call. Uploads beyond the list succeed.
   */
  uploadsInTurn(...answers: unknown[]): void {
    let n = 0;
    this.bridge.on("upload_files", (a) => {
      const answer = answers[n++];
      const file = (a.files as UpFile[])[0];
      if (typeof answer === "string") throw new Error(answer);
      if (Array.isArray(answer)) return answer;
      const fields = (answer ?? {}) as Record<string, unknown>;
      return [{ client_file_id: file.client_file_id, status: "uploaded", media_id: "m", error: null, ...fields }];
    });
  }

  /** Makes the nth call (from 1) of `cmd` fail with `text`; the others answer as before. */
  failNth(cmd: string, nth: number, text: string): void {
    let n = 0;
    const before = this.bridge.answerOf(cmd);
    this.bridge.on(cmd, (a) => {
      if (++n === nth) throw new Error(text);
      return before?.(a);
    });
  }

  /** The photos that `compress_tier` was asked for, in order. */
  compressed(): string[] {
    return this.bridge.argsOf("compress_tier").map((a) => a.srcPath as string);
  }
}
