/**
 * Commands fail with plain texts. The page reads each rejection once, here, into a
 * `BridgeFailure`: the text to show unchanged and the service code that a few texts carry, which
 * the page acts on instead of reading the text again.
 */

/** Service codes that end a link's queue when an upload fails with them. */
export const HOLD_CODES = [
  "storage_full",
  "quality_locked",
  "upload_forbidden",
  "uploads_off",
  "unauthorized",
] as const;

export type HoldCode = (typeof HOLD_CODES)[number];

/** The whole text of a sign-in refused because no account uses the identifier. */
export const NO_ACCOUNT = "no_account";

export type ServiceCode = HoldCode | typeof NO_ACCOUNT;

const HOLD_CODE_SET: ReadonlySet<string> = new Set(HOLD_CODES);

// A code ends where the letters, digits and underscores end: "uploads_offline" is not
// "uploads_off".
const LEADING_WORD = /^[\p{L}\p{Nd}_]+/u;

/**
 * The service code that a failure text carries: a hold code that opens it ("storage_full: …",
 * "unauthorized: session expired …"), or `NO_ACCOUNT` when that is the whole text.
 */
export function serviceCode(text: string): ServiceCode | null {
  if (text === NO_ACCOUNT) return NO_ACCOUNT;
  const word = LEADING_WORD.exec(text)?.[0];
  return word !== undefined && HOLD_CODE_SET.has(word) ? (word as HoldCode) : null;
}

export function isHoldCode(code: ServiceCode | null): code is HoldCode {
  return code !== null && HOLD_CODE_SET.has(code);
}

/** A failed command: its text exactly as the native side gave it, and the code that opens it. */
export class BridgeFailure extends Error {
  readonly code: ServiceCode | null;

  constructor(readonly text: string) {
    super(text);
    this.name = "BridgeFailure";
    this.code = serviceCode(text);
  }

  /** The text alone, so that a failure written out reads as the command's text. */
  override toString(): string {
    return this.text;
  }
}

/**
 * The plain text of a failure. The shell rejects with an Error whose message is the command's
 * text; a failure already read gives its text.
 */
export function failureText(e: unknown): string {
  if (e instanceof BridgeFailure) return e.text;
  if (typeof e === "string") return e;
  if (e instanceof Error) return e.message;
  if (e && typeof e === "object" && typeof (e as { message?: unknown }).message === "string") {
    return (e as { message: string }).message;
  }
  return String(e);
}

/**
 * The text of a failure as the page shows it: a command's text as it came; the page's own script
 * errors in their text form, "Error: " and all.
 */
export function errorText(e: unknown): string {
  if (e instanceof BridgeFailure) return e.text;
  return String(e);
}
