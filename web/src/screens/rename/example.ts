// What the pattern makes of one sample name, worked out the way the native planner does, so that
// the user sees the effect of the fields before asking for a preview.

export const EXAMPLE_STEM = "ABC";
export const EXAMPLE_EXT = "jpeg";

const MIN_DIGITS = 1;
const MAX_DIGITS = 12;

/** The prefix without Unicode white space at its ends, then without runs of blank, "-" and "_". */
export function cleanPrefix(prefix: string): string {
  return prefix
    .replace(/^\p{White_Space}+|\p{White_Space}+$/gu, "")
    .replace(/^[ _-]+|[ _-]+$/g, "");
}

/** The start number, 0 when negative, filled with "0" to the digit count held between 1 and 12. */
export function exampleNumber(start: number, digits: number): string {
  const width = Math.min(MAX_DIGITS, Math.max(MIN_DIGITS, digits));
  return String(Math.max(0, start)).padStart(width, "0");
}

export function exampleName(prefix: string, start: number, digits: number): string {
  const clean = cleanPrefix(prefix);
  const middle = clean ? `_${clean}` : "";
  return `${EXAMPLE_STEM}${middle}_${exampleNumber(start, digits)}.${EXAMPLE_EXT}`;
}
