import { useId } from "react";
import type { LogRow } from "../../engine";

export function ActivityLog({ rows, onClear }: { rows: readonly LogRow[]; onClear: () => void }) {
  const headingId = useId();
  return (
    <section className="activity" aria-labelledby={headingId}>
      <div className="activity-head">
        <h3 id={headingId} className="activity-title">
          Activity
        </h3>
        <button type="button" className="btn btn-ghost btn-small" onClick={onClear}>
          Clear
        </button>
      </div>
      <ul className="file-list" aria-labelledby={headingId}>
        {rows.map((row) => (
          <li key={row.id} className="file-row">
            <span className="file-row-name" title={row.name}>
              {row.name}
            </span>
            <span className={`file-row-status log-${row.kind}`}>{row.status}</span>
          </li>
        ))}
      </ul>
    </section>
  );
}
