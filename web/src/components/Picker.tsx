import {
  useEffect,
  useLayoutEffect,
  useRef,
  useState,
  type FocusEvent,
  type KeyboardEvent,
} from "react";
import { trimWhiteSpace } from "./text";

export interface PickerOption {
  value: string;
  label: string;
  hint?: string | null;
  group?: string | null;
  /** Shown, but cannot be chosen. */
  locked?: boolean;
}

export interface PickerAction {
  label: string;
  onSelect: () => void;
}

export interface PickerProps {
  value: string;
  options: readonly PickerOption[];
  onChange: (value: string) => void;
  placeholder?: string;
  searchable?: boolean;
  searchPlaceholder?: string;
  /** Shown as the last entry of the list. */
  action?: PickerAction;
  disabled?: boolean;
  ariaLabel: string;
}

const BASE36 = "0123456789abcdefghijklmnopqrstuvwxyz";

function listId(): string {
  let id = "picker-";
  for (let i = 0; i < 6; i++) id += BASE36[Math.floor(Math.random() * 36)];
  return id;
}

/** The options whose lower-cased label holds the trimmed, lower-cased search text. */
export function filterOptions(options: readonly PickerOption[], search: string): PickerOption[] {
  const q = trimWhiteSpace(search).toLowerCase();
  if (q === "") return [...options];
  return options.filter((o) => o.label.toLowerCase().includes(q));
}

// Hosts often build their options afresh at each render; the list resets only when they differ.
function signatureOf(options: readonly PickerOption[]): string {
  return JSON.stringify(
    options.map((o) => [o.value, o.label, o.hint ?? "", o.group ?? "", !!o.locked]),
  );
}

/**
 * Scrolls the list, and only the list, so that the entry stands wholly in its window; going up,
 * the group heading just above the entry comes along.
 */
function scrollIntoList(box: HTMLElement, entry: HTMLElement): void {
  const before = entry.previousElementSibling;
  const first = before?.classList.contains("picker-group") ? before : entry;
  const view = box.getBoundingClientRect();
  const shown = entry.getBoundingClientRect();
  const top = first.getBoundingClientRect().top;
  // The first entry brings the list's own top padding along.
  if (first === box.firstElementChild) box.scrollTop = 0;
  else if (top < view.top) box.scrollTop -= view.top - top;
  else if (shown.bottom > view.bottom) box.scrollTop += shown.bottom - view.bottom;
}

/** The one dropdown behind every choice on the page. The host owns the value. */
export function Picker({
  value,
  options,
  onChange,
  placeholder = "Choose…",
  searchable = false,
  searchPlaceholder = "Search…",
  action,
  disabled = false,
  ariaLabel,
}: PickerProps) {
  const [open, setOpen] = useState(false);
  const [search, setSearch] = useState("");
  const [highlight, setHighlight] = useState(0);
  const [id] = useState(listId);
  const root = useRef<HTMLDivElement>(null);
  const button = useRef<HTMLButtonElement>(null);
  const searchInput = useRef<HTMLInputElement>(null);
  const list = useRef<HTMLUListElement>(null);
  // Whether the highlight last moved by opening, by a key or by searching: it is then kept in the
  // list's window. A mouse over an entry highlights it where it stands.
  const reveal = useRef(true);

  const signature = signatureOf(options);
  const chosen = options.find((o) => o.value === value);
  const shown = filterOptions(options, search);
  const entries = shown.length + (action ? 1 : 0);

  // On opening, and whenever the options or the value change while open: start over from the
  // chosen option with an empty search.
  useEffect(() => {
    if (!open) return;
    reveal.current = true;
    setSearch("");
    setHighlight(
      Math.max(
        0,
        options.findIndex((o) => o.value === value),
      ),
    );
  }, [open, signature, value]); // `signature` stands for `options`

  useEffect(() => {
    if (open && searchable) searchInput.current?.focus();
  }, [open, searchable]);

  // Before the browser paints, so that the list never shows the highlight outside its window.
  useLayoutEffect(() => {
    if (!open || !reveal.current) return;
    const box = list.current;
    const entry = document.getElementById(optionId(highlight));
    if (box && entry) scrollIntoList(box, entry);
  }, [open, highlight, search]); // `search` stands for the entries shown

  useEffect(() => {
    if (!open) return;
    const onPress = (e: MouseEvent) => {
      if (root.current && !root.current.contains(e.target as Node)) setOpen(false);
    };
    document.addEventListener("mousedown", onPress);
    return () => document.removeEventListener("mousedown", onPress);
  }, [open]);

  useEffect(() => {
    if (disabled) setOpen(false);
  }, [disabled]);

  const openList = () => {
    reveal.current = true;
    setOpen(true);
  };

  const hover = (i: number) => {
    reveal.current = false;
    setHighlight(i);
  };

  const close = () => {
    if (root.current?.contains(document.activeElement)) button.current?.focus();
    setOpen(false);
  };

  const choose = (i: number) => {
    if (action && i === shown.length) {
      close();
      action.onSelect();
      return;
    }
    const option = shown[i];
    if (!option || option.locked) return;
    onChange(option.value);
    close();
  };

  // Focus gone to another control (by Tab, or a click on a control outside) closes the list.
  // Focus lost to nothing or to a box around the picker, as a click on an entry may leave it,
  // leaves the list to that click.
  const onBlur = (e: FocusEvent) => {
    const next = e.relatedTarget;
    const widget = root.current;
    if (!open || !(next instanceof Node) || !widget) return;
    if (!widget.contains(next) && !next.contains(widget)) setOpen(false);
  };

  const onKeyDown = (e: KeyboardEvent) => {
    if (e.key === "Escape") {
      if (open) {
        // The list takes this Escape; a dialog around the picker keeps its own.
        e.stopPropagation();
        close();
      }
      return;
    }
    if (!open) {
      if (e.key === "Enter" || e.key === " " || e.key === "ArrowDown") {
        e.preventDefault();
        if (!disabled) openList();
      }
      return;
    }
    const last = entries - 1;
    if (["ArrowDown", "ArrowUp", "Home", "End"].includes(e.key)) reveal.current = true;
    switch (e.key) {
      case "ArrowDown":
        e.preventDefault();
        setHighlight((h) => (h >= last ? 0 : h + 1));
        break;
      case "ArrowUp":
        e.preventDefault();
        setHighlight((h) => (h <= 0 ? Math.max(last, 0) : h - 1));
        break;
      case "Home":
        e.preventDefault();
        setHighlight(0);
        break;
      case "End":
        e.preventDefault();
        setHighlight(Math.max(last, 0));
        break;
      case "Enter":
        e.preventDefault();
        choose(highlight);
        break;
    }
  };

  const optionId = (i: number) => `${id}-${i}`;
  const query = trimWhiteSpace(search);

  return (
    <div className="picker" ref={root} onKeyDown={onKeyDown} onBlur={onBlur}>
      <button
        ref={button}
        type="button"
        className="picker-button"
        aria-label={ariaLabel}
        aria-haspopup="listbox"
        aria-expanded={open}
        aria-controls={open ? id : undefined}
        disabled={disabled}
        onClick={() => (open ? setOpen(false) : openList())}
      >
        <span className={chosen ? "picker-value" : "picker-value muted"}>
          {chosen ? chosen.label : placeholder}
        </span>
        {chosen?.hint && <span className="picker-hint">{chosen.hint}</span>}
        <span className={open ? "picker-chevron open" : "picker-chevron"} aria-hidden="true">
          ▾
        </span>
      </button>
      {open && (
        <div className="picker-popup">
          {searchable && (
            <input
              ref={searchInput}
              type="search"
              className="picker-search"
              placeholder={searchPlaceholder}
              aria-label={searchPlaceholder}
              value={search}
              onChange={(e) => {
                reveal.current = true;
                setSearch(e.target.value);
                setHighlight(0);
              }}
            />
          )}
          <ul
            ref={list}
            // A press on an entry keeps the focus where it is, so that the keys still reach the
            // picker after a click; a press on the list itself (its scroll bar) stays the list's.
            onMouseDown={(e) => {
              if (e.target !== e.currentTarget) e.preventDefault();
            }}
            className="picker-list"
            role="listbox"
            id={id}
            aria-label={ariaLabel}
            aria-activedescendant={highlight < shown.length ? optionId(highlight) : undefined}
          >
            {shown.map((option, i) => {
              const heading = option.group && shown[i - 1]?.group !== option.group;
              const classes = ["picker-option"];
              if (i === highlight) classes.push("highlighted");
              if (option.value === value) classes.push("chosen");
              if (option.locked) classes.push("locked");
              return [
                heading ? (
                  <li key={`group-${i}`} role="presentation" className="picker-group">
                    {option.group}
                  </li>
                ) : null,
                <li
                  key={`option-${i}`}
                  id={optionId(i)}
                  role="option"
                  aria-selected={option.value === value}
                  aria-disabled={option.locked ? true : undefined}
                  className={classes.join(" ")}
                  onMouseEnter={() => hover(i)}
                  onClick={() => choose(i)}
                >
                  <span className="picker-option-label">
                    {option.locked ? `🔒 ${option.label}` : option.label}
                  </span>
                  {option.hint && <span className="picker-option-hint">{option.hint}</span>}
                </li>,
              ];
            })}
          </ul>
          {shown.length === 0 && query !== "" && (
            <div className="picker-empty">{`No match for “${query}”`}</div>
          )}
          {action && (
            <button
              type="button"
              className={highlight === shown.length ? "picker-action highlighted" : "picker-action"}
              onMouseEnter={() => hover(shown.length)}
              onClick={() => choose(shown.length)}
            >
              <span className="picker-action-plus" aria-hidden="true">
                +
              </span>{" "}
              {action.label}
            </button>
          )}
        </div>
      )}
    </div>
  );
}
