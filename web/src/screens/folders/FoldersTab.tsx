import { useEffect, useRef, useState } from "react";
import { scopeRegrant, scopeStale } from "../../bridge/commands";
import { errorText } from "../../bridge/failure";
import type { FolderLink } from "../../bridge/types";
import { Banner } from "../../components/ui";
import { statsFor, useEngine } from "../../engine";
import { FreePlanModal } from "../../events/FreePlanNotice";
import { needsFreePlanNotice } from "../../events/freePlan";
import { createEventFromDraft, emptyEventDraft, type EventDraft } from "../../events/NewEventForm";
import { DEFAULT_TIER } from "../../lib/tiers";
import { openFolderDialog } from "../../shell/services";
import { ActivityLog } from "./ActivityLog";
import { LinkCard } from "./LinkCard";
import { WatchDialog, type PendingWatch } from "./WatchDialog";

export const WATCH_FEATURE = "watched_folder_sync";
export const DEFAULT_LOCK_TEXT = "Watched-folder sync is on paid plans.";

export function FoldersTab() {
  const engine = useEngine();
  const { links, features, live, stats, log, signedIn } = engine;
  const [pending, setPending] = useState<PendingWatch | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [draft, setDraft] = useState<EventDraft | null>(null);
  const [formError, setFormError] = useState<string | null>(null);
  const [freePlanShown, setFreePlanShown] = useState(false);
  const [stale, setStale] = useState<string[]>([]);

  // Steps that wait for a dialog or a command read the engine as it is when they go on.
  const latest = useRef(engine);
  latest.current = engine;
  const pendingRef = useRef(pending);
  pendingRef.current = pending;

  const watchingLocked = features.locked.includes(WATCH_FEATURE);
  const lockText = features.messages[WATCH_FEATURE] || DEFAULT_LOCK_TEXT;
  const linksPerEvent = new Map<string, number>();
  for (const l of links) linksPerEvent.set(l.event_id, (linksPerEvent.get(l.event_id) ?? 0) + 1);

  const asked = useRef(false);
  useEffect(() => {
    // Once per showing of the tab, also under the double effects of strict mode.
    if (asked.current) return;
    asked.current = true;
    scopeStale().then(
      (ids) => setStale(ids),
      () => setStale([]),
    );
  }, []);

  const watchFolder = async () => {
    setError(null);
    if (watchingLocked) return;
    let path: string | null;
    try {
      path = await openFolderDialog("Choose the folder to watch");
    } catch (e) {
      setError(errorText(e));
      return;
    }
    if (!path) return;
    if (latest.current.events.length === 0) await latest.current.refreshEvents();
    setDraft(null);
    setFormError(null);
    setPending({ path, eventId: "", quality: DEFAULT_TIER });
  };

  const link = async (noticeAnswered = false) => {
    const watch = pendingRef.current;
    const event = watch && latest.current.events.find((e) => e.id === watch.eventId);
    if (!watch || !event) return;
    if (!noticeAnswered && needsFreePlanNotice(event)) {
      setFreePlanShown(true);
      return;
    }
    setBusy(true);
    setError(null);
    try {
      await latest.current.addFolder(
        watch.path,
        { id: event.id, title: event.title },
        watch.quality,
      );
      setPending(null);
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(false);
    }
  };

  const createEvent = () => {
    if (!draft || !pendingRef.current) return;
    void createEventFromDraft(draft, latest.current.createEvent, {
      setBusy,
      setError: setFormError,
      onCreated: (created) => {
        setPending((p) => (p ? { ...p, eventId: created.id } : p));
        setDraft(null);
      },
    });
  };

  const regrant = async (l: FolderLink) => {
    const path = await openFolderDialog("Choose this folder again to restore access", l.path).catch(
      () => null,
    );
    if (!path) return;
    try {
      await scopeRegrant(l.id, path);
    } catch {
      return;
    }
    setStale((ids) => ids.filter((id) => id !== l.id));
    await latest.current.reloadLinks().catch(() => {});
  };

  const ignore = () => {};

  return (
    <div className="folders">
      <div className="control-row">
        <button
          type="button"
          className="btn btn-primary"
          disabled={watchingLocked}
          title={watchingLocked ? lockText : undefined}
          onClick={() => void watchFolder()}
        >
          {watchingLocked ? "🔒 Watch a folder" : "+ Watch a folder"}
        </button>
        <button
          type="button"
          className="btn btn-ghost"
          disabled={links.length === 0}
          onClick={() => void engine.syncAll()}
        >
          Sync all now
        </button>
        {live.length > 0 && <span className="live-count">{`● ${live.length} folder(s) live`}</span>}
      </div>

      {!signedIn ? (
        <Banner>Sign in from Settings to link a folder to an event.</Banner>
      ) : (
        watchingLocked && <Banner>{lockText}</Banner>
      )}
      {error && <Banner tone="err">{error}</Banner>}

      {pending && (
        <WatchDialog
          pending={pending}
          setPending={setPending}
          busy={busy}
          draft={draft}
          setDraft={setDraft}
          formError={formError}
          onOpenForm={() => {
            setFormError(null);
            setDraft(emptyEventDraft());
          }}
          onCreateEvent={createEvent}
          onLink={() => void link()}
          onClose={() => setPending(null)}
        />
      )}
      {pending && freePlanShown && (
        <FreePlanModal
          eventId={pending.eventId}
          onContinue={() => {
            setFreePlanShown(false);
            void link(true);
          }}
          onClose={() => setFreePlanShown(false)}
        />
      )}

      {links.length === 0 && !pending && <p className="muted">No folders watched yet.</p>}

      <div className="link-cards">
        {links.map((l) => (
          <LinkCard
            key={l.id}
            link={l}
            stats={statsFor(stats, l.id)}
            live={live.includes(l.id)}
            stale={stale.includes(l.id)}
            sharedWith={linksPerEvent.get(l.event_id) ?? 0}
            onSync={() => void engine.syncNow(l.id).catch(ignore)}
            onToggleActive={() => void engine.patchLink(l.id, { active: !l.active }).catch(ignore)}
            onRemove={() => void engine.dropFolder(l.id).catch(ignore)}
            onFileOriginals={(on) =>
              void engine.patchLink(l.id, { fileOriginals: on }).catch(ignore)
            }
            onRegrant={() => void regrant(l)}
          />
        ))}
      </div>

      {log.length > 0 && <ActivityLog rows={log} onClear={engine.clearLog} />}
    </div>
  );
}
