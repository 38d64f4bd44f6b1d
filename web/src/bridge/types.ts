// Records as the native side writes them (snake_case keys) and as the page hands them over.

export type QualityTier = "standard" | "high_resolution" | "maximum" | "original";

export type UploadStatus = "uploaded" | "duplicate" | "error";

export interface FolderLink {
  id: string;
  path: string;
  event_id: string;
  event_title: string;
  quality: QualityTier;
  active: boolean;
  file_originals: boolean;
  uploaded: number;
  last_sync_ms: number | null;
  bookmark?: string | null;
}

/** The keys of `update_link` that a caller may change. */
export interface LinkPatch {
  active?: boolean | null;
  quality?: QualityTier | null;
  eventId?: string | null;
  eventTitle?: string | null;
  fileOriginals?: boolean | null;
  addUploaded?: number | null;
  touchSync?: boolean | null;
}

export interface FileReadyPayload {
  link_id: string;
  path: string;
  rel_path: string;
  size: number;
  mtime_ms: number;
}

export interface ScannedFile {
  path: string;
  rel_path: string;
  size: number;
  mtime_ms: number;
  retry: boolean;
}

/** Relative path, size, modification time and status, in that order. */
export type MarkEntry = [relPath: string, size: number, mtimeMs: number, status: UploadStatus];

export interface CompressResult {
  src_path: string;
  dest_path: string;
  file_name: string;
  original_bytes: number;
  compressed_bytes: number;
  width: number;
  height: number;
  sha256: string;
}

export interface UpFile {
  client_file_id: string;
  path: string;
  filename: string;
  content_type: string;
  sha256: string;
  size: number;
  folder_path: string | null;
  upload_quality: QualityTier | null;
}

export interface UploadResult {
  client_file_id: string;
  status: UploadStatus;
  media_id: string | null;
  error: string | null;
}

export interface SignInResult {
  token: string;
  user: unknown;
}

export interface EventSummary {
  id: string;
  title: string;
  date: string | null;
  status: string | null;
  role: string | null;
  free_mark: boolean | null;
}

/** What the page sends to create an event; empty fields go to the service as absent. */
export interface EventInput {
  title: string;
  date?: string | null;
  venue?: string | null;
  type?: string | null;
  customType?: string | null;
  accessMode?: string | null;
}

export interface RungGate {
  allowed: string[];
  locked: string[];
  min_plan: string | null;
  message: string | null;
}

export interface FeatureGate {
  allowed: string[];
  locked: string[];
  min_plan: string | null;
  messages: Record<string, string>;
}

export interface ClientGroup {
  client: string;
  count: number;
  filenames: string[];
}

export interface ClientFavorites {
  groups: ClientGroup[];
  all: string[];
}

export interface CopiedFile {
  name: string;
  src: string;
  dest: string;
  bytes: number;
}

export interface ExtractResult {
  copied: CopiedFile[];
  missing: string[];
  total_copied_bytes: number;
  dest_dir: string;
}
