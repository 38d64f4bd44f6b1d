import { useState } from "react";
import { invoke } from "../../bridge/client";
import type { QualityTier, UploadResult } from "../../bridge/types";
import { errorText } from "../../components/text";
import { FileRow } from "../../components/ui";
import { useEngine } from "../../engine";
import { baseName } from "../../lib/files";
import { hasToken, loadSettings } from "../../lib/settings";
import { DEFAULT_TIER } from "../../lib/tiers";
import { clientFileId } from "../../lib/upload";
import { BatchUploadError, compressAndUploadBatch, formatCompressedSize } from "./batch";
import "./compress.css";

export type RowStatus = "queued" | "compressing" | "uploading" | "done" | "dup" | "error";

/** One chosen photo of the current run. */
export interface CompressRow {
  name: string;
  st: RowStatus;
  note?: string;
}

export const IMAGE_EXTENSIONS = ["jpg", "jpeg", "png", "tif", "tiff", "webp", "heic"];

/** The paths that the file dialog answered: one path, a list of paths, or nothing. */
function pathsOf(answer: unknown): string[] {
  if (typeof answer === "string") return [answer];
  return Array.isArray(answer) ? answer.map(String) : [];
}

/** The row after its upload result, or as it was when the service answered nothing for it. */
function withOutcome(row: CompressRow, result: UploadResult | undefined): CompressRow {
  if (!result) return row;
  if (result.status === "uploaded") return { ...row, st: "done", note: "uploaded" };
  if (result.status === "duplicate") return { ...row, st: "dup", note: "already uploaded" };
  return { ...row, st: "error", note: result.error ?? "upload failed" };
}

function applyResults(rows: CompressRow[], results: UploadResult[]): CompressRow[] {
  if (results.length === 0) return rows;
  const byId = new Map<string, UploadResult>();
  for (const r of results) if (!byId.has(r.client_file_id)) byId.set(r.client_file_id, r);
  return rows.map((row) => withOutcome(row, byId.get(clientFileId(row.name))));
}

function statusText(row: CompressRow): string {
  switch (row.st) {
    case "done":
      return `[ok] ${row.note ?? "done"}`;
    case "dup":
      return `[dup] ${row.note ?? "dup"}`;
    case "error":
      return row.note ?? "";
    default:
      return row.note ?? row.st;
  }
}

const TONES: Partial<Record<RowStatus, "done" | "error">> = { done: "done", error: "error" };

export function CompressTab() {
  const { events, rungs, signedIn, createEvent } = useEngine();
  const [rows, setRows] = useState<CompressRow[]>([]);
  const [tier, setTier] = useState<QualityTier>(DEFAULT_TIER);
  const [eventId, setEventId] = useState("");
  const [working, setWorking] = useState(false);

  const settings = loadSettings();
  const mayUpload = hasToken(settings) && eventId !== "";

  const run = async () => {
    // The run keeps the settings, event and tier that stood when it started.
    const { baseUrl, token } = loadSettings();
    const runEvent = eventId;
    const runTier = tier;
    const uploading = !!token && runEvent !== "";

    let paths: string[];
    try {
      paths = pathsOf(
        await invoke("shell:open_files", {
          multiple: true,
          filters: [{ name: "Images", extensions: IMAGE_EXTENSIONS }],
        }),
      );
    } catch {
      return;
    }
    if (paths.length === 0) return;

    setWorking(true);
    setRows(paths.map((p) => ({ name: baseName(p), st: "queued" })));
    const change = (index: number, fields: Partial<CompressRow>) =>
      setRows((now) => now.map((row, i) => (i === index ? { ...row, ...fields } : row)));

    try {
      const results = await compressAndUploadBatch({
        base: baseUrl,
        token: token ?? "",
        eventId: runEvent,
        items: paths.map((p) => ({ srcPath: p, relPath: baseName(p) })),
        tier: runTier,
        onStep: (index, ...[step, payload]) => {
          if (step === "compressing") change(index, { st: "compressing" });
          else if (step === "compressed")
            change(index, {
              st: uploading ? "uploading" : "done",
              note: `→ ${formatCompressedSize(payload.compressed_bytes)}`,
            });
          else change(index, { st: "error", note: payload });
        },
      });
      if (uploading) setRows((now) => applyResults(now, results));
    } catch (e) {
      const failure = e instanceof BatchUploadError ? e : new BatchUploadError(errorText(e), []);
      setRows((now) =>
        applyResults(now, failure.results).map((row) =>
          row.st === "uploading" ? { ...row, st: "error", note: failure.text } : row,
        ),
      );
    } finally {
      setWorking(false);
    }
  };

  return (
    <div className="screen compress-screen">
      <div className="compress-controls">
        <button type="button" className="btn btn-primary" disabled={working} onClick={run}>
          {working
            ? "Working…"
            : mayUpload
              ? "Choose photos → compress & upload"
              : "Choose photos → compress"}
        </button>
      </div>
      {!mayUpload ? (
        <p className="muted compress-hint">
          {signedIn
            ? "No event chosen — files will be compressed locally only."
            : "Sign in from Settings to upload."}
        </p>
      ) : null}
      {rows.length > 0 ? (
        <ul className="file-list" aria-label="Photos">
          {rows.map((row, i) => (
            <FileRow
              key={i}
              name={row.name}
              status={statusText(row)}
              tone={TONES[row.st]}
              statusClassName={row.st === "error" ? "err-text" : undefined}
            />
          ))}
        </ul>
      ) : (
        <p className="muted">
          Choose photos to compress into <code>Snapvale-compressed/</code>.
        </p>
      )}
    </div>
  );
}
