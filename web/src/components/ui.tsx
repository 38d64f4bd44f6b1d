import { useEffect, useId, useRef, useState, type ReactNode, type RefObject } from "react";

// The open dialogs, the topmost last: only that one takes the keys.
const openDialogs: HTMLElement[] = [];

const TABBABLE = [
  "a[href]",
  "button:not([disabled])",
  'input:not([disabled]):not([type="hidden"])',
  "select:not([disabled])",
  "textarea:not([disabled])",
  '[tabindex]:not([tabindex="-1"])',
].join(", ");

function tabbables(root: HTMLElement): HTMLElement[] {
  return [...root.querySelectorAll<HTMLElement>(TABBABLE)].filter((e) => e.tabIndex >= 0);
}

// Where focus goes when a dialog opens: its first control past the close button, else the close
// button, else the dialog itself.
function firstFocus(dialog: HTMLElement): HTMLElement {
  const all = tabbables(dialog);
  return all.find((e) => !e.classList.contains("dialog-close")) ?? all[0] ?? dialog;
}

/**
 * Keeps the keyboard with the dialog while it is open: focus moves into it, Tab and Shift+Tab go
 * round its controls only, Escape does what a click on the backdrop does, and on closing focus
 * returns to what had it before.
 */
function useModalFocus(dialogRef: RefObject<HTMLDivElement | null>, onEscape?: () => void) {
  // Read while rendering, before a control of the dialog can take focus at its mount.
  const [opener] = useState(() =>
    document.activeElement instanceof HTMLElement ? document.activeElement : null,
  );
  const escape = useRef(onEscape);
  escape.current = onEscape;

  useEffect(() => {
    const dialog = dialogRef.current;
    if (!dialog) return;
    openDialogs.push(dialog);
    if (!dialog.contains(document.activeElement)) firstFocus(dialog).focus();

    const onKey = (e: KeyboardEvent) => {
      if (openDialogs[openDialogs.length - 1] !== dialog) return;
      if (e.key === "Escape") {
        escape.current?.();
        return;
      }
      // WebKitGTK reports Shift+Tab as an unidentified key on the Tab key.
      if (e.key !== "Tab" && e.code !== "Tab") return;
      const all = tabbables(dialog);
      const active = document.activeElement;
      const first = all[0];
      const last = all[all.length - 1];
      if (!first) {
        e.preventDefault();
        dialog.focus();
      } else if (!(active instanceof Node) || !dialog.contains(active) || active === dialog) {
        e.preventDefault();
        (e.shiftKey ? last : first).focus();
      } else if (e.shiftKey && active === first) {
        e.preventDefault();
        last.focus();
      } else if (!e.shiftKey && active === last) {
        e.preventDefault();
        first.focus();
      }
    };
    document.addEventListener("keydown", onKey);
    return () => {
      document.removeEventListener("keydown", onKey);
      const at = openDialogs.lastIndexOf(dialog);
      if (at >= 0) openDialogs.splice(at, 1);
      const active = document.activeElement;
      // Focus that went down with the dialog goes back; focus taken elsewhere meanwhile stays.
      const lost =
        !active || active === document.body || dialog.contains(active) || !active.isConnected;
      if (lost && opener?.isConnected && opener !== document.body) opener.focus();
    };
  }, [dialogRef, opener]);
}

/**
 * A modal dialog over the page backdrop, labelled by its title. The close button shows when
 * `onClose` is given; a click on the backdrop (pressed and released outside the dialog) and the
 * Escape key close it only when `closeOnBackdrop` is set as well.
 */
export function Dialog({
  title,
  onClose,
  closeOnBackdrop = false,
  className,
  children,
}: {
  title: string;
  onClose?: () => void;
  closeOnBackdrop?: boolean;
  className?: string;
  children?: ReactNode;
}) {
  const titleId = useId();
  const pressedOnBackdrop = useRef(false);
  const dialogRef = useRef<HTMLDivElement>(null);
  useModalFocus(dialogRef, closeOnBackdrop ? onClose : undefined);
  return (
    <div
      className="backdrop"
      onMouseDown={(e) => {
        pressedOnBackdrop.current = e.target === e.currentTarget;
      }}
      onClick={(e) => {
        const outside = pressedOnBackdrop.current && e.target === e.currentTarget;
        pressedOnBackdrop.current = false;
        if (outside && closeOnBackdrop) onClose?.();
      }}
    >
      <div
        ref={dialogRef}
        tabIndex={-1}
        role="dialog"
        aria-modal="true"
        aria-labelledby={titleId}
        className={className ? `dialog ${className}` : "dialog"}
      >
        <div className="dialog-head">
          <h2 id={titleId} className="dialog-title">
            {title}
          </h2>
          {onClose && (
            <button type="button" className="dialog-close" aria-label="Close" onClick={onClose}>
              ✕
            </button>
          )}
        </div>
        {children}
      </div>
    </div>
  );
}

/** A labelled field of a form or dialog: the small label above its control. */
export function Field({
  label,
  className,
  children,
}: {
  label: string;
  className?: string;
  children?: ReactNode;
}) {
  return (
    <div className={className ? `field ${className}` : "field"}>
      <div className="field-label">{label}</div>
      {children}
    </div>
  );
}

export function Banner({
  tone = "info",
  children,
}: {
  tone?: "info" | "err";
  children?: ReactNode;
}) {
  return (
    <div
      className={tone === "err" ? "banner banner-err" : "banner"}
      role={tone === "err" ? "alert" : "status"}
    >
      {children}
    </div>
  );
}

/** One row of a list of files: the name at the left, the status at the right. */
export function FileRow({
  name,
  status,
  tone,
  statusClassName,
}: {
  name: string;
  status: ReactNode;
  tone?: "done" | "error";
  statusClassName?: string;
}) {
  return (
    <li className={tone ? `file-row ${tone}` : "file-row"}>
      <span className="file-row-name" title={name}>
        {name}
      </span>
      <span className={statusClassName ? `file-row-status ${statusClassName}` : "file-row-status"}>
        {status}
      </span>
    </li>
  );
}
