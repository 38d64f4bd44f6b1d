import type {
  EventInput,
  EventSummary,
  FeatureGate,
  FolderLink,
  LinkPatch,
  RungGate,
} from "../bridge/types";

/** One photo waiting for upload. */
export interface QueueItem {
  linkId: string;
  path: string;
  relPath: string;
  size: number;
  mtimeMs: number;
}

export interface LinkStats {
  queued: number;
  uploaded: number;
  duplicate: number;
  errors: number;
}

export type LogKind = "info" | "work" | "ok" | "dup" | "err";

export interface LogRow {
  id: number;
  linkId: string;
  name: string;
  status: string;
  kind: LogKind;
}

export interface EngineState {
  links: FolderLink[];
  events: EventSummary[];
  eventsError: string | null;
  rungs: RungGate;
  features: FeatureGate;
  loadingEvents: boolean;
  live: string[];
  stats: Record<string, LinkStats>;
  log: LogRow[];
}

export interface EngineOperations {
  refreshEvents(): Promise<void>;
  createEvent(event: EventInput): Promise<EventSummary>;
  reloadLinks(): Promise<void>;
  addFolder(path: string, event: Pick<EventSummary, "id" | "title">, tier: string): Promise<void>;
  patchLink(id: string, patch: LinkPatch): Promise<void>;
  dropFolder(id: string): Promise<void>;
  syncNow(id: string): Promise<void>;
  syncAll(): Promise<void>;
  clearLog(): void;
}

/** What `useEngine` gives. */
export type EngineValue = EngineState & { signedIn: boolean } & EngineOperations;
