import { useId, useRef, type ReactNode } from "react";

/**
 * A dialog over the page backdrop, labelled by its title. The close button shows when `onClose`
 * is given; a click on the backdrop (pressed and released outside the dialog) closes it only
 * when `closeOnBackdrop` is set as well.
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
