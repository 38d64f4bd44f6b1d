import type { ReactNode } from "react";

/** A tick box with its text; a click anywhere on it toggles. */
export function ToggleCheck({
  on,
  onChange,
  children,
}: {
  on: boolean;
  onChange: (on: boolean) => void;
  children: ReactNode;
}) {
  return (
    <button
      type="button"
      role="checkbox"
      aria-checked={on}
      className={on ? "toggle-check on" : "toggle-check"}
      onClick={() => onChange(!on)}
    >
      <span className="toggle-box" aria-hidden="true">
        {on ? "✓" : null}
      </span>
      <span>{children}</span>
    </button>
  );
}
