import type { EventSummary, FolderLink, QualityTier } from "../bridge/types";
import { Picker, type PickerOption } from "../components/Picker";
import { useEngine } from "../engine";
import { TIERS, TIER_LABELS, normalizeTier, tierCapText } from "../lib/tiers";

export const CREATE_EVENT_LABEL = "Create a new event";

// Longer lists of events get a search input.
const MAX_WITHOUT_SEARCH = 6;

/** Events as options hinted by their date and the number of folders linked to them. */
export function watchEventOptions(
  events: readonly EventSummary[],
  links: readonly FolderLink[],
): PickerOption[] {
  return events.map((e) => {
    const folders = links.filter((l) => l.event_id === e.id).length;
    const hint = [e.date || null, folders > 0 ? `${folders} folder(s)` : null]
      .filter(Boolean)
      .join(" · ");
    return { value: e.id, label: e.title, hint: hint || null };
  });
}

/** Events as options hinted by their date. */
export function datedEventOptions(events: readonly EventSummary[]): PickerOption[] {
  return events.map((e) => ({ value: e.id, label: e.title, hint: e.date || null }));
}

interface EventPickerProps {
  value: string;
  onChange: (eventId: string) => void;
  disabled?: boolean;
}

interface CreatingEventPickerProps extends EventPickerProps {
  /** The action "Create a new event": the host clears its form error and opens the form. */
  onCreateEvent: () => void;
}

function EventPicker({
  options,
  eventCount,
  ...props
}: EventPickerProps & {
  options: PickerOption[];
  eventCount: number;
  ariaLabel: string;
  placeholder?: string;
  action?: { label: string; onSelect: () => void };
}) {
  return (
    <Picker
      {...props}
      options={options}
      searchable={eventCount > MAX_WITHOUT_SEARCH}
      searchPlaceholder="Search your events"
    />
  );
}

/** The event picker of the dialog "Watch this folder". */
export function WatchEventPicker({ onCreateEvent, ...props }: CreatingEventPickerProps) {
  const { events, links } = useEngine();
  return (
    <EventPicker
      {...props}
      ariaLabel="Uploads to"
      placeholder="Choose an event…"
      options={watchEventOptions(events, links)}
      eventCount={events.length}
      action={{ label: CREATE_EVENT_LABEL, onSelect: onCreateEvent }}
    />
  );
}

/** The event picker of the Compress & Upload tab: the empty value compresses only. */
export function CompressEventPicker({ onCreateEvent, ...props }: CreatingEventPickerProps) {
  const { events } = useEngine();
  return (
    <EventPicker
      {...props}
      ariaLabel="Uploads to"
      options={[{ value: "", label: "Compress only (no event)" }, ...datedEventOptions(events)]}
      eventCount={events.length}
      action={{ label: CREATE_EVENT_LABEL, onSelect: onCreateEvent }}
    />
  );
}

/** The event picker of the Client Favourites tab. */
export function FavoritesEventPicker(props: EventPickerProps) {
  const { events } = useEngine();
  return (
    <EventPicker
      {...props}
      ariaLabel="Event"
      placeholder="Choose an event…"
      options={datedEventOptions(events)}
      eventCount={events.length}
    />
  );
}

/** The tiers as options; those that the account's plan locks are shown but cannot be chosen. */
export function qualityOptions(locked: readonly string[]): PickerOption[] {
  return TIERS.map((tier) => {
    const isLocked = locked.includes(tier);
    return {
      value: tier,
      label: TIER_LABELS[tier],
      hint: isLocked ? "paid plans" : tierCapText(tier),
      locked: isLocked,
    };
  });
}

/** The quality picker with the quality gate's message under it. */
export function QualityPicker({
  value,
  onChange,
  disabled,
}: {
  value: QualityTier;
  onChange: (tier: QualityTier) => void;
  disabled?: boolean;
}) {
  const { rungs } = useEngine();
  return (
    <>
      <Picker
        ariaLabel="Quality"
        value={value}
        onChange={(word) => onChange(normalizeTier(word))}
        options={qualityOptions(rungs.locked)}
        disabled={disabled}
      />
      {rungs.message && <div className="small-line">{rungs.message}</div>}
    </>
  );
}
