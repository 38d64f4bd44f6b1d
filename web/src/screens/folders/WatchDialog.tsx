import type { EventSummary, QualityTier } from "../../bridge/types";
import { Dialog, Field } from "../../components/ui";
import { useEngine } from "../../engine";
import { QualityPicker, WatchEventPicker } from "../../events/EventPickers";
import { FreePlanLine } from "../../events/FreePlanNotice";
import { isFreePlanEvent } from "../../events/freePlan";
import { NewEventForm, type EventDraft } from "../../events/NewEventForm";

/** A folder chosen to be watched, waiting for its event and quality. */
export interface PendingWatch {
  path: string;
  eventId: string;
  quality: QualityTier;
}

export function WatchDialog({
  pending,
  setPending,
  busy,
  draft,
  setDraft,
  formError,
  onOpenForm,
  onCreateEvent,
  onLink,
  onClose,
}: {
  pending: PendingWatch;
  setPending: (pending: PendingWatch) => void;
  busy: boolean;
  draft: EventDraft | null;
  setDraft: (draft: EventDraft | null) => void;
  formError: string | null;
  onOpenForm: () => void;
  onCreateEvent: () => void;
  onLink: () => void;
  onClose: () => void;
}) {
  const { events, eventsError, loadingEvents } = useEngine();
  const chosen: EventSummary | undefined = events.find((e) => e.id === pending.eventId);

  return (
    <Dialog title="Watch this folder" onClose={onClose} closeOnBackdrop={!busy}>
      <div className="fields">
        <Field label="Folder">
          <div className="code-box">{pending.path}</div>
        </Field>
        <Field label="Uploads to">
          {draft ? (
            <NewEventForm
              draft={draft}
              setDraft={setDraft}
              busy={busy}
              err={formError}
              onCancel={() => setDraft(null)}
              onCreate={onCreateEvent}
            />
          ) : (
            <WatchEventPicker
              value={pending.eventId}
              onChange={(eventId) => setPending({ ...pending, eventId })}
              onCreateEvent={onOpenForm}
            />
          )}
          {eventsError ? (
            <div className="err-text small">{eventsError}</div>
          ) : (
            events.length === 0 &&
            !draft && (
              <div className="small-line">
                {loadingEvents ? "Loading events…" : "No events yet — create the first one above."}
              </div>
            )
          )}
        </Field>
        <Field label="Quality">
          <QualityPicker
            value={pending.quality}
            onChange={(quality) => setPending({ ...pending, quality })}
          />
        </Field>
        {chosen && isFreePlanEvent(chosen) && <FreePlanLine eventId={chosen.id} />}
        <div className="dialog-actions">
          <button type="button" className="btn btn-ghost" disabled={busy} onClick={onClose}>
            Cancel
          </button>
          <button
            type="button"
            className="btn btn-primary"
            disabled={busy || pending.eventId === ""}
            onClick={onLink}
          >
            {busy ? "Linking…" : "Watch folder"}
          </button>
        </div>
      </div>
    </Dialog>
  );
}
