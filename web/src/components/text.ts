const EDGE_WHITE_SPACE = /^\p{White_Space}+|\p{White_Space}+$/gu;

/** Removes Unicode white space (the White_Space property) from both ends. */
export function trimWhiteSpace(text: string): string {
  return text.replace(EDGE_WHITE_SPACE, "");
}

/** The text of a failure as the page shows it: a command's text as it came, else its text form. */
export function errorText(e: unknown): string {
  return typeof e === "string" ? e : String(e);
}
