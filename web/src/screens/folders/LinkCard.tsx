import type { FolderLink } from "../../bridge/types";
import type { LinkStats } from "../../engine";
import { timeAgo } from "../../lib/format";
import { TIER_LABELS, normalizeTier } from "../../lib/tiers";

export function LinkCard({
  link,
  stats,
  live,
  stale,
  sharedWith,
  onSync,
  onToggleActive,
  onRemove,
  onFileOriginals,
  onRegrant,
}: {
  link: FolderLink;
  stats: LinkStats;
  live: boolean;
  stale: boolean;
  /** How many links carry this link's event, itself included. */
  sharedWith: number;
  onSync: () => void;
  onToggleActive: () => void;
  onRemove: () => void;
  onFileOriginals: (on: boolean) => void;
  onRegrant: () => void;
}) {
  const paused = !link.active;
  return (
    <article className={paused ? "link-card paused" : "link-card"} aria-label={link.path}>
      <div className="link-head">
        <span
          className={live ? "live-dot lit" : "live-dot"}
          role="img"
          aria-label={live ? "Live" : "Not live"}
        />
        <code className="link-path" title={link.path}>
          {link.path}
        </code>
        <div className="link-buttons">
          <button
            type="button"
            className="btn btn-ghost btn-small"
            disabled={paused}
            title={paused ? "Paused — resume to sync" : undefined}
            onClick={onSync}
          >
            Sync now
          </button>
          <button type="button" className="btn btn-ghost btn-small" onClick={onToggleActive}>
            {paused ? "Resume" : "Pause"}
          </button>
          <button type="button" className="btn btn-ghost btn-small btn-danger" onClick={onRemove}>
            Remove
          </button>
        </div>
      </div>
      {stale && (
        <div className="lost-access" role="alert">
          <span>Access to this folder was lost. Choose it again to resume syncing.</span>
          <button type="button" className="btn btn-primary btn-small" onClick={onRegrant}>
            Re-grant access
          </button>
        </div>
      )}
      <div className="link-badges">
        <span className="badge">{`→ ${link.event_title || link.event_id}`}</span>
        {sharedWith > 1 && <span className="badge">{`${sharedWith} folders → this event`}</span>}
        <span className="badge">{TIER_LABELS[normalizeTier(link.quality)]}</span>
        <span className="link-right muted small">{`last sync ${timeAgo(link.last_sync_ms)}`}</span>
      </div>
      <div className="link-counts">
        {stats.queued > 0 && <span className="count-queued">{`${stats.queued} queued`}</span>}
        <span className="count-uploaded">{`${stats.uploaded} uploaded`}</span>
        {stats.duplicate > 0 && (
          <span className="count-duplicate">{`${stats.duplicate} duplicate`}</span>
        )}
        {stats.errors > 0 && <span className="count-failed">{`${stats.errors} failed`}</span>}
        <span className="link-right muted">{`${link.uploaded} all-time`}</span>
        <label className="originals">
          <input
            type="checkbox"
            checked={link.file_originals}
            onChange={(e) => onFileOriginals(e.target.checked)}
          />
          file originals into Snapvale-success
        </label>
      </div>
    </article>
  );
}
