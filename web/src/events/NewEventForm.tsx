import type { EventInput, EventSummary } from "../bridge/types";
import { errorText } from "../bridge/failure";
import { enterPresses } from "../components/keys";
import { Picker } from "../components/Picker";
import { trimWhiteSpace } from "../components/text";
import { EVENT_TYPE_OPTIONS, OTHER_TYPE } from "./eventTypes";

export type AccessMode = "public" | "personal";

export interface EventDraft {
  title: string;
  /** As a date input holds it: "YYYY-MM-DD", or empty. */
  date: string;
  venue: string;
  type: string;
  customType: string;
  accessMode: AccessMode;
}

export function emptyEventDraft(): EventDraft {
  return { title: "", date: "", venue: "", type: OTHER_TYPE, customType: "", accessMode: "public" };
}

export function isBlankName(draft: EventDraft): boolean {
  return trimWhiteSpace(draft.title) === "";
}

/** What `createEvent` receives: the name as typed, the custom type only for "Other". */
export function eventInputOf(draft: EventDraft): EventInput {
  return {
    title: draft.title,
    date: draft.date,
    venue: draft.venue,
    type: draft.type,
    customType: draft.type === OTHER_TYPE ? draft.customType : null,
    accessMode: draft.accessMode,
  };
}

export interface DraftHost {
  setBusy(busy: boolean): void;
  setError(text: string | null): void;
  /** Chooses the new event and closes the form. */
  onCreated(event: EventSummary): void;
}

/**
 * Creates the drafted event through the engine, the same way in every host: nothing for a blank
 * name; a failure's text goes to the form, which stays open with its draft.
 */
export async function createEventFromDraft(
  draft: EventDraft,
  createEvent: (input: EventInput) => Promise<EventSummary>,
  host: DraftHost,
): Promise<void> {
  if (isBlankName(draft)) return;
  host.setBusy(true);
  host.setError(null);
  try {
    host.onCreated(await createEvent(eventInputOf(draft)));
  } catch (e) {
    host.setError(errorText(e));
  } finally {
    host.setBusy(false);
  }
}

const PRIVACY: readonly { mode: AccessMode; title: string; badge?: string; line: string }[] = [
  {
    mode: "public",
    title: "Big Public Group",
    badge: "Recommended",
    line: "Members see what their invite tier allows",
  },
  { mode: "personal", title: "Small Personal Group", line: "Everyone sees every photo and folder" },
];

export function NewEventForm({
  draft,
  setDraft,
  busy,
  err,
  onCancel,
  onCreate,
  className,
}: {
  draft: EventDraft;
  setDraft: (draft: EventDraft) => void;
  busy: boolean;
  err?: string | null;
  onCancel: () => void;
  onCreate: () => void;
  className?: string;
}) {
  const edit = (patch: Partial<EventDraft>) => setDraft({ ...draft, ...patch });
  const blank = isBlankName(draft);
  const createOnEnter = enterPresses(onCreate, !blank && !busy);

  return (
    <div className={className ? `new-event ${className}` : "new-event"}>
      <input
        type="text"
        className="new-event-name"
        placeholder="Event name"
        aria-label="Event name"
        maxLength={120}
        autoFocus
        value={draft.title}
        onChange={(e) => edit({ title: e.target.value })}
        onKeyDown={createOnEnter}
      />
      <div className="new-event-row">
        <label className="field">
          <span className="field-label">Date</span>
          <input
            type="date"
            aria-label="Event date"
            value={draft.date}
            onChange={(e) => edit({ date: e.target.value })}
            onKeyDown={createOnEnter}
            />
        </label>
        <label className="field grow">
          <span className="field-label">Venue</span>
          <input
            type="text"
            placeholder="Where it happens"
            aria-label="Venue"
            maxLength={200}
            value={draft.venue}
            onChange={(e) => edit({ venue: e.target.value })}
            onKeyDown={createOnEnter}
            />
        </label>
      </div>
      <div className="new-event-row">
        <div className="field grow">
          <span className="field-label">Event type</span>
          <Picker
            ariaLabel="Event type"
            searchable
            searchPlaceholder="Search 46 event types"
            options={EVENT_TYPE_OPTIONS}
            value={draft.type}
            onChange={(type) => edit({ type })}
          />
        </div>
        {draft.type === OTHER_TYPE && (
          <label className="field grow">
            <span className="field-label">Custom type</span>
            <input
              type="text"
              placeholder="e.g. Thread Ceremony"
              aria-label="Custom event type"
              maxLength={40}
              value={draft.customType}
              onChange={(e) => edit({ customType: e.target.value })}
              onKeyDown={createOnEnter}
            />
          </label>
        )}
      </div>
      <div className="field">
        <span className="field-label">Privacy</span>
        <div className="privacy" role="radiogroup" aria-label="Privacy settings">
          {PRIVACY.map((p) => (
            <button
              key={p.mode}
              type="button"
              role="radio"
              aria-checked={draft.accessMode === p.mode}
              className={draft.accessMode === p.mode ? "privacy-choice chosen" : "privacy-choice"}
              onClick={() => edit({ accessMode: p.mode })}
            >
              <span className="privacy-title">
                {p.title}
                {p.badge && <span className="privacy-badge">{p.badge}</span>}
              </span>
              <span className="privacy-line">{p.line}</span>
            </button>
          ))}
        </div>
      </div>
      {err && <div className="err-text">{err}</div>}
      <div className="dialog-actions">
        <button
          type="button"
          className="btn btn-ghost btn-small"
          disabled={busy}
          onClick={onCancel}
        >
          Cancel
        </button>
        <button
          type="button"
          className="btn btn-primary btn-small"
          disabled={busy || blank}
          onClick={onCreate}
        >
          {busy ? "Creating…" : "Create event"}
        </button>
      </div>
    </div>
  );
}
