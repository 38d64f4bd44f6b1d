import { useState } from "react";
import { errorText } from "../../bridge/failure";
import type { QualityTier, UploadResult } from "../../bridge/types";
import { Field, FileRow } from "../../components/ui";
import { useEngine } from "../../engine";
import { CompressEventPicker, QualityPicker } from "../../events/EventPickers";
import { isFreePlanEvent, needsFreePlanNotice } from "../../events/freePlan";
import { FreePlanLine, FreePlanModal } from "../../events/FreePlanNotice";
import {
  NewEventForm,
  createEventFromDraft,
  emptyEventDraft,
  type EventDraft,
} from "../../events/NewEventForm";
import { baseName } from "../../lib/files";
import { hasToken, loadSettings } from "../../lib/settings";
import { DEFAULT_TIER } from "../../lib/tiers";
import { openFilesDialog } from "../../shell/services";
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

/** The row after its upload result, or as it was when the service answered nothing for it. */
function withOutcome(row: CompressRow, result: UploadResult): CompressRow {
  if (result.status === "uploaded") return { ...row, st: "done", note: "uploaded" };
  if (result.status === "duplicate") return { ...row, st: "dup", note: "already uploaded" };
  return { ...row, st: "error", note: result.error ?? "upload failed" };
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
  const { events, signedIn, createEvent } = useEngine();
  const [rows, setRows] = useState<CompressRow[]>([]);
  const [tier, setTier] = useState<QualityTier>(DEFAULT_TIER);
  const [eventId, setEventId] = useState("");
  const [working, setWorking] = useState(false);
  const [draft, setDraft] = useState<EventDraft | null>(null);
  const [formError, setFormError] = useState<string | null>(null);
  const [freePlanModal, setFreePlanModal] = useState(false);

  const mayUpload = hasToken(loadSettings()) && eventId !== "";
  const chosenEvent = events.find((e) => e.id === eventId);

  const run = async () => {
    // The run keeps the settings, event and tier that stood when it started.
    const { baseUrl, token } = loadSettings();
    const runEvent = eventId;
    const runTier = tier;
    const uploading = !!token && runEvent !== "";

    let paths: string[] | null;
    try {
      paths = await openFilesDialog({
        multiple: true,
        filters: [{ name: "Images", extensions: IMAGE_EXTENSIONS }],
      });
    } catch {
      return;
    }
    if (!paths || paths.length === 0) return;

    setWorking(true);
    setRows(paths.map((p) => ({ name: baseName(p), st: "queued" })));
    const update = (index: number, next: (row: CompressRow) => CompressRow) =>
      setRows((now) => now.map((row, i) => (i === index ? next(row) : row)));
    const change = (index: number, fields: Partial<CompressRow>) =>
      update(index, (row) => ({ ...row, ...fields }));

    try {
      await compressAndUploadBatch({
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
          else if (step === "error") change(index, { st: "error", note: payload });
          // Each row takes the result of its own transfer: two photos may share a file name.
          else if (uploading) update(index, (row) => withOutcome(row, payload));
        },
      });
    } catch (e) {
      // The results answered before the failure are on their rows already.
      const text = e instanceof BatchUploadError ? e.text : errorText(e);
      setRows((now) =>
        now.map((row) => (row.st === "uploading" ? { ...row, st: "error", note: text } : row)),
      );
    } finally {
      setWorking(false);
    }
  };

  const start = () => {
    const uploading = hasToken(loadSettings()) && eventId !== "";
    if (uploading && needsFreePlanNotice(chosenEvent)) setFreePlanModal(true);
    else void run();
  };

  const createFromDraft = () => {
    if (!draft) return;
    void createEventFromDraft(draft, createEvent, {
      setBusy: setWorking,
      setError: setFormError,
      onCreated: (event) => {
        setEventId(event.id);
        setDraft(null);
      },
    });
  };

  return (
    <div className="screen compress-screen">
      <div className="compress-controls">
        <Field label="Uploads to" className="compress-event">
          <CompressEventPicker
            value={eventId}
            onChange={setEventId}
            disabled={working}
            onCreateEvent={() => {
              setFormError(null);
              setDraft(emptyEventDraft());
            }}
          />
        </Field>
        <Field label="Quality" className="compress-quality">
          <QualityPicker value={tier} onChange={setTier} disabled={working} />
        </Field>
        <button type="button" className="btn btn-primary" disabled={working} onClick={start}>
          {working
            ? "Working…"
            : mayUpload
              ? "Choose photos → compress & upload"
              : "Choose photos → compress"}
        </button>
      </div>
      {mayUpload && chosenEvent && isFreePlanEvent(chosenEvent) ? (
        <FreePlanLine eventId={chosenEvent.id} />
      ) : null}
      {freePlanModal && chosenEvent ? (
        <FreePlanModal
          eventId={chosenEvent.id}
          onContinue={() => {
            setFreePlanModal(false);
            void run();
          }}
          onClose={() => setFreePlanModal(false)}
        />
      ) : null}
      {draft ? (
        <NewEventForm
          className="standalone"
          draft={draft}
          setDraft={setDraft}
          busy={working}
          err={formError}
          onCancel={() => setDraft(null)}
          onCreate={createFromDraft}
        />
      ) : null}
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
              statusClassName={row.st === "error" ? "compress-error-note" : undefined}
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
