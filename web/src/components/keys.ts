import type { KeyboardEvent } from "react";

/**
 * A key handler for a field of a form: Enter presses the form's primary button, when that button
 * is enabled. Enter that ends a composition of the input method stays the input method's.
 */
export function enterPresses(press: () => void, enabled: boolean) {
  return (e: KeyboardEvent<HTMLInputElement>) => {
    if (e.key !== "Enter" || e.nativeEvent.isComposing) return;
    e.preventDefault();
    if (enabled) press();
  };
}
