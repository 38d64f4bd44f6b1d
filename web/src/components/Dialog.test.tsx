import { fireEvent, render, screen } from "@testing-library/react";
import { useState } from "react";
import { describe, expect, test, vi } from "vitest";
import { Dialog } from "./ui";

/** A page with a button that opens a dialog of two fields, and a control behind it. */
function Page({
  closeOnBackdrop = true,
  onClose,
  autoFocusLast = false,
}: {
  closeOnBackdrop?: boolean;
  onClose?: () => void;
  autoFocusLast?: boolean;
}) {
  const [open, setOpen] = useState(false);
  const close = () => {
    onClose?.();
    setOpen(false);
  };
  return (
    <>
      <button type="button" onClick={() => setOpen(true)}>
        open
      </button>
      <button type="button">behind</button>
      {open && (
        <Dialog title="Form" onClose={close} closeOnBackdrop={closeOnBackdrop}>
          <input aria-label="first" />
          <button type="button" disabled>
            disabled
          </button>
          <button type="button" autoFocus={autoFocusLast} onClick={close}>
            last
          </button>
        </Dialog>
      )}
    </>
  );
}

const byName = (name: string) => screen.getByRole(name === "first" ? "textbox" : "button", { name });
const active = () => document.activeElement;
const key = (key: string, shiftKey = false) =>
  fireEvent.keyDown(document.activeElement ?? document.body, { key, shiftKey });

function openFromButton() {
  byName("open").focus();
  fireEvent.click(byName("open"));
}

describe("Dialog and the keyboard", () => {
  test("focus moves to the first control past the close button, and back to the opener on closing", () => {
    render(<Page />);
    openFromButton();
    expect(active()).toBe(byName("first"));
    fireEvent.click(byName("last"));
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(active()).toBe(byName("open"));
  });

  test("a control that takes focus itself at opening keeps it", () => {
    render(<Page autoFocusLast />);
    openFromButton();
    expect(active()).toBe(byName("last"));
  });

  test.each([
    ["Tab on the last control goes to the first", "last", false, "Close"],
    ["Shift+Tab on the first control goes to the last", "Close", true, "last"],
    ["Tab from outside the dialog comes into it", "behind", false, "Close"],
    ["Shift+Tab from outside comes to its last control", "behind", true, "last"],
  ])("%s", (_label, from, shift, to) => {
    render(<Page />);
    openFromButton();
    byName(from).focus();
    expect(key("Tab", shift)).toBe(false);
    expect(active()).toBe(byName(to));
  });

  test("Shift+Tab as WebKitGTK reports it, an unidentified key on the Tab key, wraps as well", () => {
    render(<Page />);
    openFromButton();
    byName("Close").focus();
    fireEvent.keyDown(byName("Close"), { key: "Unidentified", code: "Tab", shiftKey: true });
    expect(active()).toBe(byName("last"));
  });

  test("Tab between two inner controls is left to the browser", () => {
    render(<Page />);
    openFromButton();
    expect(key("Tab")).toBe(true);
    expect(active()).toBe(byName("first"));
  });

  test.each([
    ["closes a dialog that its backdrop closes", true, 1],
    ["leaves one that its backdrop leaves", false, 0],
  ])("Escape %s", (_label, closeOnBackdrop, closed) => {
    const onClose = vi.fn();
    render(<Page closeOnBackdrop={closeOnBackdrop} onClose={onClose} />);
    openFromButton();
    key("Escape");
    expect(onClose).toHaveBeenCalledTimes(closed);
    expect(screen.queryByRole("dialog") === null).toBe(closed === 1);
    if (closed) expect(active()).toBe(byName("open"));
  });

  test("only the topmost of two open dialogs takes the keys; closing it returns focus into the first", () => {
    const outer = vi.fn();
    function Stacked() {
      const [inner, setInner] = useState(false);
      return (
        <>
          <Dialog title="Outer" onClose={outer} closeOnBackdrop>
            <button type="button" onClick={() => setInner(true)}>
              more
            </button>
          </Dialog>
          {inner && (
            <Dialog title="Inner" onClose={() => setInner(false)} closeOnBackdrop>
              <button type="button">inner</button>
            </Dialog>
          )}
        </>
      );
    }
    render(<Stacked />);
    expect(active()).toBe(byName("more"));
    fireEvent.click(byName("more"));
    expect(active()).toBe(byName("inner"));
    byName("more").focus();
    key("Tab");
    expect(screen.getByRole("dialog", { name: "Inner" }).contains(active())).toBe(true);
    key("Escape");
    expect(screen.queryByRole("dialog", { name: "Inner" })).toBeNull();
    expect(outer).not.toHaveBeenCalled();
    expect(active()).toBe(byName("more"));
    key("Escape");
    expect(outer).toHaveBeenCalledTimes(1);
  });
});
