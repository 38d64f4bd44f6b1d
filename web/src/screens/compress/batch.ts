import { failureText } from "../../bridge/failure";
import { createSession, uploadFiles } from "../../bridge/commands";
import type { CompressResult, QualityTier, UpFile, UploadResult } from "../../bridge/types";
import { prepareUpload } from "../../lib/upload";

/** Records per `upload_files` call. */
export const UPLOAD_CHUNK = 500;

export interface BatchItem {
  srcPath: string;
  relPath: string;
}

/**
 * A step word and its payload: the compressed copy, the failure's text, or the result of the
 * item's own transfer.
 */
export type BatchStep =
  | ["compressing"]
  | ["compressed", CompressResult]
  | ["error", string]
  | ["uploaded", UploadResult];

export interface BatchRequest {
  base: string;
  /** The session token, or the empty text when signed out. */
  token: string;
  /** The event to upload into, or the empty text to compress only. */
  eventId: string;
  items: BatchItem[];
  tier: QualityTier;
  onStep: (index: number, ...step: BatchStep) => void;
}

/**
 * A failed `create_session` or `upload_files`: the run ends there, but the results of the calls
 * answered before it still belong to their photos.
 */
export class BatchUploadError extends Error {
  constructor(
    readonly text: string,
    readonly results: UploadResult[],
  ) {
    super(text);
    this.name = "BatchUploadError";
  }
}

interface Prepared {
  index: number;
  file: UpFile;
}

/**
 * The records in calls of at most `UPLOAD_CHUNK`, in order, no call holding two records with the
 * same `client_file_id`: the service transfers only the first of equal ids in one call, so a
 * repeat waits for a later call.
 */
export function uploadCalls<T extends { file: UpFile }>(records: readonly T[]): T[][] {
  const calls: T[][] = [];
  let pending = [...records];
  while (pending.length > 0) {
    const call: T[] = [];
    const ids = new Set<string>();
    const later: T[] = [];
    for (const record of pending) {
      if (call.length < UPLOAD_CHUNK && !ids.has(record.file.client_file_id)) {
        ids.add(record.file.client_file_id);
        call.push(record);
      } else {
        later.push(record);
      }
    }
    calls.push(call);
    pending = later;
  }
  return calls;
}

/**
 * Compresses every item in turn, then, with a token and an event, uploads the compressed copies
 * under one new upload session (see `uploadCalls`). Each result is reported as the "uploaded"
 * step of the item whose transfer it answers. Answers the results of all calls in order; an empty
 * list when nothing was uploaded.
 */
export async function compressAndUploadBatch(req: BatchRequest): Promise<UploadResult[]> {
  const records: Prepared[] = [];
  let totalBytes = 0;
  for (const [index, item] of req.items.entries()) {
    req.onStep(index, "compressing");
    let prepared;
    try {
      prepared = await prepareUpload(item.srcPath, item.relPath, req.tier);
    } catch (e) {
      req.onStep(index, "error", failureText(e));
      continue;
    }
    records.push({ index, file: prepared.file });
    totalBytes += prepared.result.compressed_bytes;
    req.onStep(index, "compressed", prepared.result);
  }
  if (records.length === 0 || !req.token || !req.eventId) return [];

  const results: UploadResult[] = [];
  try {
    const sessionId = await createSession(
      req.base,
      req.token,
      req.eventId,
      records.length,
      totalBytes,
    );
    for (const call of uploadCalls(records)) {
      const files = call.map((r) => r.file);
      const answered = await uploadFiles(req.base, req.token, req.eventId, sessionId, files);
      results.push(...answered);
      // Ids are unique within one call, so each result names its own record.
      const byId = new Map(call.map((r) => [r.file.client_file_id, r.index]));
      for (const result of answered) {
        const index = byId.get(result.client_file_id);
        if (index === undefined) continue;
        byId.delete(result.client_file_id);
        req.onStep(index, "uploaded", result);
      }
    }
  } catch (e) {
    throw new BatchUploadError(failureText(e), results);
  }
  return results;
}

const KB = 1024;
const MB = 1024 * 1024;

/** A compressed copy's size: whole KB below one MB (ties up), else MB with one decimal. */
export function formatCompressedSize(bytes: number): string {
  if (bytes < MB) return `${Math.round(bytes / KB)} KB`;
  // Division by a power of two is exact, so the tenths round as the decimal value says.
  const tenths = Math.round((bytes * 10) / MB);
  return `${Math.floor(tenths / 10)}.${tenths % 10} MB`;
}
